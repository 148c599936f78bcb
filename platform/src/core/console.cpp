/*
 * Stamps console lines and writes them to standard error and, through Log, to a file that rotates
 * by size. Log::write_line takes the log's own mutex first and the shared standard error mutex
 * inside it; keep that order. Standard error comes first, so a line still shows there when the
 * file cannot be opened.
 */
#include "core/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "core/fileio.hpp"

namespace jurix::console {
namespace {

// One mutex for every Log and for write_stderr_line, since they share the descriptor.
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

std::string assemble(std::string_view line) {
  std::string out = timestamp_now();
  out.append(line);
  // A line that already ends in LF gets no second one.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

std::string timestamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S  ", &tm);
  return std::string(buf, n);
}

void write_stderr_line(std::string_view line) {
  const std::string text = assemble(line);
  std::lock_guard guard(stderr_lock());
  fileio::write_fully(STDERR_FILENO, text.data(), text.size());
}

Log::Log(std::filesystem::path path, std::function<uint64_t()> max_bytes)
    : path_(std::move(path)), max_bytes_(std::move(max_bytes)) {}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

void Log::reopen_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // Stays 0 if fstat fails, so the next line sees a mismatch and reopens.
  inode_ = 0;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) inode_ = st.st_ino;
}

void Log::write_line(std::string_view line) {
  const std::string text = assemble(line);
  // Asked before lock_ is taken, so the callback never runs under this log's mutex.
  const uint64_t limit = max_bytes_ ? max_bytes_() : kDefaultMaxBytes;
  std::lock_guard guard(lock_);
  {
    std::lock_guard err(stderr_lock());
    fileio::write_fully(STDERR_FILENO, text.data(), text.size());
  }
  // Another process may have rotated the file: follow the name, not the old file.
  struct stat st {};
  if (fd_ < 0 || ::stat(path_.c_str(), &st) != 0 || st.st_ino != inode_) {
    reopen_locked();
    if (fd_ < 0) return;
    ::fstat(fd_, &st);
  }
  // With a limit of 100 and 80 bytes in the file, 20 more still fit and 21 rotate. An empty file
  // is not rotated, so a line longer than the limit is still written.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + text.size() > limit) {
    std::filesystem::path old = path_;
    old += ".1";
    ::rename(path_.c_str(), old.c_str());
    reopen_locked();
    if (fd_ < 0) return;
  }
  fileio::write_fully(fd_, text.data(), text.size());
}

}  // namespace jurix::console
