/*
 * Reads a text file from the configured directory on first use and answers later calls from
 * memory, so an edited file shows only after a restart.
 */
#include "http/web_version.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "config/config.hpp"
#include "util/utf8.hpp"

namespace tovek::http {

namespace {

std::optional<std::string> read_web_version() {
  auto files = config::config_get("tovekFiles");
  if (!files || !(*files)->as_string()) return std::nullopt;
  const std::filesystem::path path =
      std::filesystem::path(*(*files)->as_string()) / "tovek-web-version.txt";
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // Nothing is trimmed: "1.2" and a line feed give four characters.
  return utf8::lossy(content);
}

}  // namespace

std::optional<std::string> check_web_version() {
  static std::mutex mutex;
  // Outer: a read has finished; inner: its result. A failed read is thus remembered as none and
  // not retried.
  static std::optional<std::optional<std::string>> memo;
  {
    std::lock_guard lock(mutex);
    if (memo) return *memo;
  }
  auto version = read_web_version();  // outside the lock: a file read may be slow
  std::lock_guard lock(mutex);
  // Callers arriving before this store each read the file.
  memo = version;
  return version;
}

}  // namespace tovek::http
