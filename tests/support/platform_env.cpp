/*
 * Sets up the platform once per test process, on the first call of platform_data_dir(), and reads
 * the server console's log from the same data directory.
 */
#include "support/platform_env.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "japi/addin.hpp"
#include "japi/japi.hpp"
#include "support/process.hpp"

namespace tovek::test {

const std::filesystem::path& platform_data_dir() {
  static DataDir* dir = nullptr;  // lives for the whole test process
  static std::once_flag once;
  // If a step throws, call_once does not count it as done and the next call runs the whole block
  // again.
  std::call_once(once, [] {
    dir = new DataDir();
    setenv("JURIX_DATA", dir->path().c_str(), 1);
    if (auto r = japi::init_jurix(); !r) throw std::runtime_error("JurixInit: " + r.error().debug());
    if (auto r = japi::addin_sdk_init(); !r) throw std::runtime_error("AddInSDKInit: " + r.error().report());
  });
  return dir->path();
}

// The final newline is dropped first, since the search from the end would otherwise stop at it and
// return an empty line. The 21 characters removed are 19 of date and time plus two spaces.
std::string last_console_line() {
  std::string log = read_file(platform_data_dir() / "console.log");
  if (!log.empty() && log.back() == '\n') log.pop_back();
  auto nl = log.rfind('\n');
  std::string line = nl == std::string::npos ? log : log.substr(nl + 1);
  // "YYYY-MM-DD HH:MM:SS  " in front of every line.
  return line.size() >= 21 ? line.substr(21) : line;
}

}  // namespace tovek::test
