#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tovek::config {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The configuration is a few kilobytes; the bound keeps a runaway file, or a link to a device that
// never ends, from taking the server's memory.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr std::string_view kTooLarge = "Larger than 4 MiB";
constexpr std::string_view kNotRegular = "Not a regular file";

Error cannot_read(const std::string& path, std::string_view why) {
  return Error(fmt::format("Could not read {}: {}", path, why));
}

// Only a regular file is read (through a link or not). A FIFO or a device could block the start-up
// for ever or never end: `seen` (the stat of `path`) refuses it before the open, and the open does
// not block, so one swapped in after that stat is refused by the fstat instead of hanging.
Expected<std::string, Error> read_whole_file(const std::string& path, const struct stat& seen) {
  if (!S_ISREG(seen.st_mode)) return make_unexpected(cannot_read(path, kNotRegular));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return make_unexpected(cannot_read(path, errno_text(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(cannot_read(path, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return make_unexpected(cannot_read(path, kNotRegular));
  if (static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) return make_unexpected(cannot_read(path, kTooLarge));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(cannot_read(path, errno_text(errno)));
    }
    text.append(buf, static_cast<size_t>(n));
    // The file can still grow after the fstat.
    if (text.size() > kMaxFileBytes) return make_unexpected(cannot_read(path, kTooLarge));
  }
  return text;
}

}  // namespace

Expected<ConfigStore, Error> load_config_file(const std::string& path) {
  // A file that is not there (or whose metadata cannot be read) is no error: the server runs on
  // the built-in defaults.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return load_config("---");
  auto text = read_whole_file(path, st);
  if (!text) return make_unexpected(std::move(text).error());
  if (const auto bad_at = utf8::first_invalid(*text)) {
    const size_t bad = *bad_at;
    const auto line = 1 + std::count(text->begin(), text->begin() + static_cast<ptrdiff_t>(bad), '\n');
    return make_unexpected(Error(fmt::format(
        "{} is not valid UTF-8: invalid byte sequence at offset {} (line {}).", path, bad, line)));
  }
  return load_config(*text);
}

}  // namespace tovek::config
