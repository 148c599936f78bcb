// The sample web client's relay line in a headless browser: the page opens "/jrpc-wss", names
// the echo server Echo/Demo and shows its round trip. The line is read through the browser's
// DevTools socket, since a dump of the page would not wait for WebSocket traffic.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

// The order of the steps matters: the configuration and the directory entry exist before the task
// starts, and the task answers before the browser loads its page, which is loaded only once.
TEST(RelayBrowser, SampleClientShowsOneRoundTrip) {
  const auto chromium = find_in_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (bash scripts/setup.sh installs it); browser test skipped";

  const auto files = std::filesystem::path(TOVEK_BINARY).parent_path() / "tovek-files";
  DataDir data;
  const uint16_t https = free_port(), http = free_port(), rpc = free_port(), devtools_port = free_port();
  data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                     std::to_string(http) + "\ntovekFiles: \"" + files.string() + "\"\n");
  Process echo(RPCPORT_BINARY, {"--port", std::to_string(rpc), "--mode", "echo-frames"}, {});
  ASSERT_EQ(data.jurixadm({"server", "add", "CN=Echo/O=Demo", "--address", "127.0.0.1:" + std::to_string(rpc)}).status, 0);
  Process task(TOVEK_BINARY, {}, data.env());
  const std::string url = "https://localhost:" + std::to_string(https) + "/tovek/";
  // Without -f curl exits 0 on any HTTP answer, even a 404, so this waits for the listener and not
  // for a particular page.
  ASSERT_TRUE(eventually([&] { return run("/usr/bin/curl", {"-sk", "--max-time", "5", "-o", "/dev/null", url}, {}).status == 0; }))
      << data.console();

  // Declared before the browser, so it is destroyed after it.
  TempDir profile;
  // timeout bounds a browser that hangs: SIGTERM after 90 s, then SIGKILL 5 s later.
  Process browser("/usr/bin/timeout",
                  {"-k", "5", "90", *chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile.path().string(), "--ignore-certificate-errors",
                   "--remote-debugging-port=" + std::to_string(devtools_port), url},
                  {});
  std::string page;
  ASSERT_TRUE(eventually(
      [&] {
        auto list = run("/usr/bin/curl", {"-s", "--max-time", "2", "http://127.0.0.1:" + std::to_string(devtools_port) + "/json/list"}, {});
        std::smatch m;
        if (!std::regex_search(list.out, m, std::regex("\"webSocketDebuggerUrl\": *\"ws://[^/\"]+(/devtools/page/[^\"]+)\"")))
          return false;
        page = m[1];
        return true;
      },
      30s))
      << browser.err();

  WsClient devtools(devtools_port, false, page);
  ASSERT_TRUE(devtools.connected());
  std::string line;
  int id = 0;
  EXPECT_TRUE(eventually(
      [&] {
        // A fresh id for each poll keeps a late reply to an earlier one from being taken for this
        // one.
        ++id;
        devtools.send(R"({"id":)" + std::to_string(id) +
                          R"(,"method":"Runtime.evaluate","params":{"expression":"document.getElementById('relay').textContent"}})",
                      false);
        while (auto reply = devtools.next(2s)) {
          std::smatch m;
          // The \b stops id 1 from matching a reply with id 10. A reply without a string value is
          // skipped too.
          if (!std::regex_search(reply->data, m, std::regex(R"re("id": *)re" + std::to_string(id) + R"re(\b.*"value": *"([^"]*)")re")))
            continue;
          line = m[1];
          break;
        }
        // Either outcome ends the polling, so a failed echo shows its text below without using up
        // the 30 s.
        return line.find("echoed") != std::string::npos || line.find("no echo") != std::string::npos;
      },
      30s))
      << line;
  EXPECT_TRUE(std::regex_match(line, std::regex("relay: 3 frames echoed in [0-9.]+ ms"))) << line;

  // timeout passes the signal on to the browser, which ends before the task is stopped.
  browser.signal(SIGTERM);
  browser.wait(15s);
  EXPECT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_EQ(task.wait(10s), 0);
}

}  // namespace
}  // namespace tovek::test
