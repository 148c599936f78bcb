// The sample web client in a real browser: Playwright (npm playwright-core at the version locked in
// tests/peers/browser, installed by scripts/peers.sh) drives Debian's chromium through the client
// and the task's login page: sent to the login page, which shows its images (the nav bar's logos
// inside their boxes), types the name, lands back in the client, which shows the user, its version,
// its cross-origin isolation and one round trip through the RPC relay to an echo server, and logs
// out.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Browser, LogsInToTheSampleClientAndOut) {
  // What the test needs is installed beforehand, never by the test; a missing piece fails it, as a
  // skip would let the run report every test passed.
  const auto chromium = find_in_path("chromium");
  ASSERT_TRUE(chromium) << "chromium is not installed: bash scripts/setup.sh installs it";
  const auto node = find_in_path("node");
  ASSERT_TRUE(node) << "node is not installed: bash scripts/setup.sh installs it";
  ASSERT_TRUE(fs::exists(fs::path(TOVEK_BROWSER_PEER_DIR) / "node_modules" / "playwright-core" / "package.json"))
      << "the browser peer's npm packages are missing: run bash scripts/peers.sh";

  // The client as the build put it next to the program.
  const auto files = fs::path(TOVEK_BINARY).parent_path() / "tovek-files";
  std::smatch m;
  const std::string version_json = read_file(files / "version.json");
  ASSERT_TRUE(std::regex_search(version_json, m, std::regex("\"version\"\\s*:\\s*\"([^\"]+)\""))) << version_json;
  const std::string version = m[1];

  DataDir data;
  auto added = data.jurixadm({"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Mail1/O=Example"});
  ASSERT_EQ(added.status, 0) << added.err;
  const uint16_t https = free_port(), http = free_port(), rpc = free_port();
  Process echo(RPCPORT_BINARY, {"--port", std::to_string(rpc), "--mode", "echo-frames"}, {});
  ASSERT_EQ(data.jurixadm({"server", "add", "CN=Echo/O=Demo", "--address", "127.0.0.1:" + std::to_string(rpc)}).status, 0);
  data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                     std::to_string(http) + "\ntovekFiles: \"" + files.string() +
                                     // Each request and each failed handshake is on the console,
                                     // for a failure to show what the task saw of the browser.
                                     "\"\nDEBUG: \"info,web::request=debug\"\n");
  Process task(TOVEK_BINARY, {}, data.env());
  const std::string base = "https://localhost:" + std::to_string(https);
  ASSERT_TRUE(prints(echo, "listening on"));
  ASSERT_TRUE(comes_up(task, [&] {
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
  for (const char* step : {"step: sent to the login page in German", "step: the login page shows its three images",
                           "step: the nav-bar logos fit their boxes", "step: an empty name is refused",
                           "step: back in the client as Jane Doe/Example", "step: one round trip through the relay",
                           "step: logged out and sent to the login page again"})
    EXPECT_NE(browser.out.find(step), std::string::npos) << step << "\n" << browser.out;

  EXPECT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_EQ(task.wait(10s), 0);
}

}  // namespace
}  // namespace tovek::test
