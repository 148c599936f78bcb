// The pieces of start-up that stand on their own: thread hooks, the report of a start-up error and
// the removal of deploy leftovers.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/config.hpp"
#include "http/deploy_paths.hpp"
#include "japi/japi.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "main/main.hpp"
#include "util/private_dir.hpp"

namespace tovek::main {

void platform_thread_start() {
  if (jurix_thread_init() != 0) japi::fatal("Error initializing Jurix Thread!");
}

void platform_thread_stop() { (void)jurix_thread_term(); }

std::vector<std::string> report_lines(const Error& error) {
  const std::string report = error.report();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < report.size()) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

namespace {

// Removes the deploy databases, finished or cut short, that `directory` holds.
void remove_deploy_files(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) {
    TLOG_DEBUG("tovek", "Failed to read file: {}", ec.message());
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      TLOG_DEBUG("tovek", "Failed to read file: {}", ec.message());
      break;
    }
    const std::string name = it->path().filename().string();
    if (!http::is_deploy_file(name)) continue;
    const std::string path = it->path().string();
    // unlink, not remove: a directory that happens to carry the name is not ours to delete.
    if (::unlink(path.c_str()) == 0) {
      TLOG_TRACE("tovek", "Removed {}", path);
    } else {
      TLOG_WARN("tovek", "Failed trying to remove {}: {}. You may need to remove this file manually.",
                path, std::strerror(errno));
    }
  }
}

}  // namespace

void remove_deploy_leftovers() {
  const auto directory = http::deploy_directory();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(directory, ec))) {
    if (auto ok = check_private_directory(directory, false); ok)
      remove_deploy_files(directory);
    else
      TLOG_WARN("tovek", "Not removing deploy leftovers: {}", ok.error().message());
  }
  // The directories earlier runs made for themselves while the fixed one was refused: emptied and
  // removed, when they are private to this user (any other is nobody's business here).
  const std::string fixed_name = directory.filename().string();
  std::filesystem::directory_iterator it(directory.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!http::is_run_deploy_directory(it->path().filename().string(), fixed_name)) continue;
    if (!check_private_directory(it->path(), false)) continue;
    remove_deploy_files(it->path());
    // Only once empty: whatever else it holds is not a deploy database.
    if (::rmdir(it->path().c_str()) == 0) TLOG_TRACE("tovek", "Removed {}", it->path().string());
  }
}

}  // namespace tovek::main
