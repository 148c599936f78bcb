// The sample web client in a real browser: Playwright (npm playwright-core, installed here from
// tests/peers/browser with its locked version) drives Debian's chromium through the client and the
// task's login page: sent to the login page, types the name, lands back in the client, which shows
// the user, its version and its cross-origin isolation, and logs out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The peer's files copied next to the build and its locked packages installed there once.
std::optional<std::string> install_peer(const std::string& npm) {
  const fs::path source = TOVEK_BROWSER_PEER_SOURCE, dir = TOVEK_BROWSER_PEER_DIR;
  fs::create_directories(dir);
  for (const char* name : {"package.json", "package-lock.json", "login.mjs"})
    fs::copy_file(source / name, dir / name, fs::copy_options::overwrite_existing);
  const std::string locked = read_file(source / "package-lock.json");
  const fs::path stamp = dir / "node_modules" / ".installed-lock";
  if (fs::exists(stamp) && read_file(stamp) == locked) return std::nullopt;
  auto r = run(npm, {"ci", "--no-audit", "--no-fund", "--prefix", dir.string()}, {}, 240s);
  if (r.status != 0) return "npm ci failed: " + r.err + r.out;
  std::ofstream(stamp) << locked;
  return std::nullopt;
}

TEST(Browser, LogsInToTheSampleClientAndOut) {
  const auto chromium = find_in_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (bash scripts/setup.sh installs it); browser test skipped";
  const auto node = find_in_path("node"), npm = find_in_path("npm");
  if (!node || !npm) GTEST_SKIP() << "node and npm are not installed (bash scripts/setup.sh installs them); skipped";
  if (auto failed = install_peer(*npm)) FAIL() << *failed;

  // The client as the build put it next to the program.
  const auto files = fs::path(TOVEK_BINARY).parent_path() / "tovek-files";
  std::smatch m;
  const std::string version_json = read_file(files / "version.json");
  ASSERT_TRUE(std::regex_search(version_json, m, std::regex("\"version\"\\s*:\\s*\"([^\"]+)\""))) << version_json;
  const std::string version = m[1];

  DataDir data;
  auto added = data.jurixadm({"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Mail1/O=Example"});
  ASSERT_EQ(added.status, 0) << added.err;
  const uint16_t https = free_port(), http = free_port();
  data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                     std::to_string(http) + "\ntovekFiles: \"" + files.string() + "\"\n");
  Process task(TOVEK_BINARY, {}, data.env());
  const std::string base = "https://localhost:" + std::to_string(https);
  ASSERT_TRUE(eventually([&] {
    return run("/usr/bin/curl", {"-sk", "--max-time", "5", "-o", "/dev/null", base + "/tovek/"}, {}).status == 0;
  })) << data.console();
  EXPECT_NE(data.console().find("Tovek Web version: " + version), std::string::npos)
      << "tovek-web-version.txt and version.json disagree\n" << data.console();

  // timeout signals the whole process group, so no browser outlives a hung run.
  auto browser = run("/usr/bin/timeout",
                     {"-k", "5", "90", *node, (fs::path(TOVEK_BROWSER_PEER_DIR) / "login.mjs").string(), *chromium,
                      base, "Jane Doe", "Jane Doe/Example", version},
                     {}, 100s);
  EXPECT_EQ(browser.status, 0) << browser.out << browser.err << "\n" << data.console();
  for (const char* step : {"step: sent to the login page in German", "step: an empty name is refused",
                           "step: back in the client as Jane Doe/Example",
                           "step: logged out and sent to the login page again"})
    EXPECT_NE(browser.out.find(step), std::string::npos) << step << "\n" << browser.out;

  EXPECT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_EQ(task.wait(10s), 0);
}

}  // namespace
}  // namespace tovek::test
