#pragma once
// File: an open regular file to answer with, opened plainly or confined below a directory.

#include <cstdint>
#include <filesystem>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::web {

// An open regular file: one owner of the descriptor, which it closes.
class File {
 public:
  // Opens `path` for reading; the error text names the path and the system's reason. A directory
  // or other non-regular file is refused.
  static Expected<File, Error> open(const std::filesystem::path& path);
  // Opens `relative` below the directory `root`, following symbolic links only as far as they
  // stay below it; a name that leads out is an error like a missing file.
  static Expected<File, Error> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
  // Takes over an open descriptor of a regular file of `size` bytes.
  static File adopt(int fd, std::uint64_t size) { return File(fd, size); }
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  int release();  // hands the descriptor over; the File is closed afterwards
  int native() const { return fd_; }

 private:
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tovek::web
