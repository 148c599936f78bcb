// The web client's files served by the running task over HTTPS, fetched with curl.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/process.hpp"
#include "support/text.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

// Gives each test its own data directory, file tree and ports. The test lays out its files in tmp,
// start() runs the task with files/ as the client directory, curl() fetches over HTTPS, and
// TearDown() stops the task.
class FileServerE2E : public ::testing::Test {
 protected:
  DataDir data;
  TempDir tmp;  // the client files in files/, a sentinel beside them
  uint16_t https = free_port();
  uint16_t http = free_port();
  // Empty until start(). Declared last, it is destroyed first, before the directories the process
  // works in.
  std::unique_ptr<Process> task;

  void start() {
    data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                       std::to_string(http) + "\ntovekFiles: \"" + (tmp / "files").string() +
                                       "\"\n");
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, data.env());
    ASSERT_TRUE(comes_up(*task, [&] { return contains(data.console(), "HTTPS Listening on"); })) << data.console();
    // Without -f curl exits with 0 on an HTTP error too, so this waits for a completed HTTPS
    // exchange, not for a particular page.
    ASSERT_TRUE(comes_up(*task, [&] { return curl({"-o", "/dev/null", url("/")}).status == 0; })) << data.console();
  }
  void TearDown() override {
    if (task && task->running()) {
      data.jurixadm({"stop", "tovek"});
      task->wait(10s);
    }
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https) + path; }
  static RunResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sk", "--max-time", "30"});
    return run("/usr/bin/curl", args, {}, 60s);
  }
};

TEST_F(FileServerE2E, FilesTwinsTraversalAndALargeFileIntact) {
  const std::string script(3000, 'j');
  tmp.write("files/app.js", script);
  // -k keeps app.js beside the new app.js.gz, so the server has both forms to choose from.
  ASSERT_EQ(run("/usr/bin/gzip", {"-k", "-n", (tmp / "files/app.js").string()}, {}).status, 0);
  tmp.write("secret", "SENTINEL");
  // About 20 MB that no compression or cut could keep intact by chance.
  std::string large(20 * 1024 * 1024 + 7, '\0');
  // A fixed seed gives the same bytes in each run. It must not be zero, as shifts and XOR would
  // keep it zero.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : large) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  tmp.write("files/large.bin", large);
  ASSERT_NO_FATAL_FAILURE(start());

  // -D - puts the headers in front of the body in one string, so the last check below covers the
  // body's start as well as its end.
  auto plain = curl({"-D", "-", url("/tovek/app.js")});
  EXPECT_TRUE(contains(plain.out, "HTTP/1.1 200")) << plain.out.substr(0, 600);
  EXPECT_TRUE(contains(plain.out, "Content-Type: text/javascript\r\n")) << plain.out.substr(0, 600);
  EXPECT_TRUE(contains(plain.out, "Vary: Accept-Encoding\r\n")) << plain.out.substr(0, 600);
  EXPECT_FALSE(contains(plain.out, "content-encoding")) << plain.out.substr(0, 600);
  EXPECT_TRUE(plain.out.ends_with("\r\n\r\n" + script));

  // curl asks for gzip and decodes the twin it gets back.
  auto twin = curl({"--compressed", "-D", "-", url("/tovek/app.js")});
  EXPECT_TRUE(contains(twin.out, "content-encoding: gzip\r\n")) << twin.out.substr(0, 600);
  EXPECT_TRUE(contains(twin.out, "Content-Type: text/javascript\r\n")) << twin.out.substr(0, 600);
  EXPECT_TRUE(twin.out.ends_with("\r\n\r\n" + script));

  // --path-as-is stops curl from resolving "../" itself, which would turn the first path into
  // /secret. Decoded, the third is a/../../secret, which from files/ leads to the sentinel.
  for (std::string path : {"/tovek/../secret", "/tovek/%2e%2e/secret", "/tovek/a%2f..%2f..%2fsecret"}) {
    auto res = curl({"--path-as-is", "-D", "-", url(path)});
    EXPECT_TRUE(contains(res.out, "HTTP/1.1 404")) << path << "\n" << res.out;
    EXPECT_FALSE(contains(res.out, "SENTINEL")) << path;
  }

  auto copy = tmp / "large.copy";
  auto big = curl({"-o", copy.string(), "-w", "%{http_code} %{size_download}", url("/tovek/large.bin")});
  // 20 * 1024 * 1024 + 7 makes this "200 20971527".
  EXPECT_EQ(big.out, "200 " + std::to_string(large.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 20 MB.
  EXPECT_TRUE(read_file(copy) == large) << "the large file arrived changed";
}

}  // namespace
}  // namespace tovek::test
