#pragma once
// The server console: every line goes, with a local timestamp in front, to standard error and to
// console.log in the data directory. Each line is one write() per destination, under a mutex, so
// lines from many threads (and, through O_APPEND, from several processes) never interleave.
// console.log is rotated to console.log.1 once it would grow past its limit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace jurix::console {

inline constexpr std::string_view kFileName = "console.log";
inline constexpr uint64_t kDefaultMaxBytes = 10u * 1024 * 1024;

// "YYYY-MM-DD HH:MM:SS  " in local time.
std::string timestamp_now();

class Log {
 public:
  // max_bytes is asked before each write, so a changed setting applies at once.
  Log(std::filesystem::path path, std::function<uint64_t()> max_bytes);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void write_line(std::string_view line);

 private:
  void reopen_locked();

  std::filesystem::path path_;
  std::function<uint64_t()> max_bytes_;
  std::mutex lock_;
  int fd_ = -1;
  ino_t inode_ = 0;
};

// A console line before the data directory is known: standard error only.
void write_stderr_line(std::string_view line);

}  // namespace jurix::console
