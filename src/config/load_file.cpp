#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tovek::config {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Expected<std::string, Error> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_unexpected(Error("Could not read " + path + ": " + errno_text(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(Error("Could not read " + path + ": " + errno_text(errno)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Expected<ConfigStore, Error> load_config_file(const std::string& path) {
  // A file that is not there (or whose metadata cannot be read) is no error: the server runs on
  // the built-in defaults.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return load_config("---");
  auto text = read_whole_file(path);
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
