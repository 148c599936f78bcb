#pragma once
// File: an open regular file to answer with, opened plainly or confined below a directory.

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/expected.hpp"

namespace tovek::web {

// Why a file could not be opened. Only Missing means there is nothing there; the others are a
// file that is there but cannot be sent, which whoever looks after the directory wants to hear of.
struct OpenError {
  enum class Kind {
    Missing,     // no such name (ENOENT, ENOTDIR, ENAMETOOLONG)
    Outside,     // the name leads out of the directory it must stay below
    NotRegular,  // a directory, pipe, socket or device: nothing to send
    Failed,      // the system would not open it (EACCES, EMFILE, ELOOP, ...)
  };
  Kind kind = Kind::Failed;
  int code = 0;                 // the system's error number, for Missing and Failed
  std::filesystem::path path;   // the name that was to be opened
  std::string reason;           // the system's text for `code`, or what the kind means

  bool missing() const { return kind == Kind::Missing; }
  std::string message() const { return path.string() + ": " + reason; }
};

// An open regular file: one owner of the descriptor, which it closes.
class File {
 public:
  // Opens `path` for reading. A directory or other non-regular file is refused.
  static Expected<File, OpenError> open(const std::filesystem::path& path);
  // Opens `relative` below the directory `root`, following symbolic links only as far as they
  // stay below it.
  static Expected<File, OpenError> open_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& relative);
  // open_beneath for a kernel without openat2: compares real paths, then opens the real path it
  // compared. Public so that its answers can be checked on a kernel that has openat2.
  static Expected<File, OpenError> open_beneath_by_real_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative);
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
