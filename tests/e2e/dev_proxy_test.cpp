// The development proxy of the running task against a development server the test starts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/http_upstream.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

// About 20 MB that no cut or reordering could keep intact by chance.
const std::string& large_body() {
  static const std::string body = [] {
    std::string s(20 * 1024 * 1024 + 3, '\0');
    uint64_t x = 0x2545f4914f6cdd1du;
    for (char& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return body;
}

class DevProxyE2E : public ::testing::Test {
 protected:
  DataDir data;
  TempDir tmp;
  uint16_t https = free_port();
  HttpUpstream dev{[this](int fd, const std::string& head) { serve(fd, head); }};
  std::unique_ptr<Process> task;

  // The task, with the development server as `proxy` or (in production) without one.
  void start(bool proxy = true) {
    data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: 0\n" +
                                       (proxy ? "proxy: \"" + dev.url() + "/\"\n" : ""));
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, data.env());
    ASSERT_TRUE(comes_up(*task, [&] { return contains(data.console(), "HTTPS Listening on"); })) << data.console();
  }
  void TearDown() override {
    if (task && task->running()) {
      data.jurixadm({"stop", "tovek"});
      task->wait(10s);
    }
  }
  void serve(int fd, const std::string& head) {
    if (contains(head, "GET /tovek-dev/hang ")) {
      while (!dev.stopping()) std::this_thread::sleep_for(20ms);
    } else if (contains(head, "GET /tovek-dev/large.bin ")) {
      const std::string& body = large_body();
      if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n"))
        return;
      for (size_t at = 0; at < body.size(); at += 65536)
        if (!write_all(fd, std::string_view(body).substr(at, 65536))) return;
    } else {
      write_all(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/\r\n"
                    "Connection: close, X-Hop\r\nX-Hop: private\r\nContent-Length: 2\r\n\r\nok");
    }
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https) + path; }
  static RunResult curl(std::vector<std::string> args, std::chrono::seconds limit = 20s) {
    args.insert(args.begin(), {"-sk", "--max-time", std::to_string(limit.count())});
    return run("/usr/bin/curl", args, {}, limit + 10s);
  }
};

TEST_F(DevProxyE2E, CookiesStayApartAndALargeBodyArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto small = curl({"-D", "-", url("/tovek-dev/app.js")});
  EXPECT_TRUE(contains(small.out, "HTTP/1.1 200")) << small.out;
  EXPECT_TRUE(contains(small.out, "set-cookie: a=1; Path=/\r\n")) << small.out;
  EXPECT_TRUE(contains(small.out, "set-cookie: b=2; Path=/\r\n")) << small.out;
  EXPECT_FALSE(contains(small.out, "private")) << "a field the connection names stays behind";
  EXPECT_TRUE(small.out.ends_with("\r\n\r\nok"));

  const auto copy = tmp / "large.copy";
  auto large = curl({"-o", copy.string(), "-w", "%{http_code} %{size_download}", url("/tovek-dev/large.bin")}, 60s);
  EXPECT_EQ(large.out, "200 " + std::to_string(large_body().size()));
  EXPECT_TRUE(read_file(copy) == large_body()) << "the large body arrived changed";
}

// The development server accepts and never answers: after the answer time-out (30 s) that request
// fails, and the task serves other requests meanwhile.
TEST_F(DevProxyE2E, AHungServerCostsOnlyItsRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  Process hung("/usr/bin/curl", {"-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", url("/tovek-dev/hang")},
               {});
  ASSERT_TRUE(eventually([&] { return dev.heads().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(curl({url("/tovek-dev/app.js")}).out == "ok");
  auto status = hung.wait(50s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(hung.out(), "503");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_TRUE(contains(data.console(), "Failed to proxy request.")) << data.console();
}

// Without `proxy` the proxy's routes are not there: a path that nothing serves answers the 404 page
// instead of the 422 that the proxy's catch-all forwards, which development keeps.
TEST_F(DevProxyE2E, WithoutAProxyUnknownPathsAnswerTheNotFoundPage) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  for (const char* path : {"/foo", "/login/xyz", "/tovek-dev/app.js"}) {
    auto res = curl({"-w", "\n%{http_code}", url(path)});
    EXPECT_TRUE(res.out.ends_with("\n404")) << path << "\n" << res.out;
    EXPECT_TRUE(contains(res.out, "<title>Not Found</title>")) << path << "\n" << res.out;
  }
  EXPECT_TRUE(dev.heads().empty());
}

}  // namespace
}  // namespace tovek::test
