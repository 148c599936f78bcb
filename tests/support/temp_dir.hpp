#pragma once
// A temporary directory for one test, removed with everything in it when the test ends.
#include <filesystem>
#include <string>

namespace tovek::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to the file `name` below the directory and answers its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  // Writes `content` to `path`, making its parent directories.
  static void write_to(const std::filesystem::path& path, const std::string& content);

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace tovek::test
