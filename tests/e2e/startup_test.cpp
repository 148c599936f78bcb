// The task as a whole process against a data directory made by jurixadm: start-up, the start-up
// error path, and every way of ending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/text.hpp"
#include "support/temp_dir.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* STARTED = "Tovek:  INFO tovek: TovekServer task initialized. Version: 1.0.16";
constexpr const char* TERMINATED = "Tovek: TovekServer task terminated.";

// The task on its own data directory, with the ports moved off the defaults.
struct Task {
  DataDir data;
  std::unique_ptr<Process> process;

  uint16_t https_port = free_port();
  uint16_t http_port = free_port();

  // Writes the configuration: the listeners on loopback, on ports of their own, then `extra`.
  void configure(const std::string& extra = "") {
    data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https_port) +
                                       "\nhttpPort: " + std::to_string(http_port) + "\n" + extra);
  }
  void start(std::map<std::string, std::string> env = {}) {
    if (!std::filesystem::exists(data.path() / "tovek-config.yml")) configure();
    env["JURIX_DATA"] = data.path().string();
    process = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, env);
  }
  ::testing::AssertionResult started() {
    return comes_up(*process, [&] { return contains(data.console(), STARTED); });
  }
};

enum class Stop { AdmStop, TellQuit, Term, Int };

class TaskEnds : public ::testing::TestWithParam<Stop> {};

TEST_P(TaskEnds, WithinTwoSecondsCleanly) {
  Task task;
  task.start();
  ASSERT_TRUE(task.started()) << task.data.console() << task.process->err();

  auto stat = task.data.jurixadm({"show", "stat", "Tovek"});
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_TRUE(contains(stat.out, "Tovek.Version.Server = 1.0.16")) << stat.out;

  auto begin = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case Stop::AdmStop:
      EXPECT_EQ(task.data.jurixadm({"stop", "Tovek"}).status, 0);
      break;
    case Stop::TellQuit:
      EXPECT_EQ(task.data.jurixadm({"tell", "tovek", "quit"}).status, 0);
      break;
    case Stop::Term:
      task.process->signal(SIGTERM);
      break;
    case Stop::Int:
      task.process->signal(SIGINT);
      break;
  }
  auto status = task.process->wait(5s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(*status, 0) << task.process->err();
  const std::string console = task.data.console();
  EXPECT_TRUE(contains(console, TERMINATED)) << console;
  EXPECT_FALSE(contains(console, "left open")) << console;
}

INSTANTIATE_TEST_SUITE_P(Stops, TaskEnds,
                         ::testing::Values(Stop::AdmStop, Stop::TellQuit, Stop::Term, Stop::Int));

TEST(TaskStart, TwoConfigDocumentsEndStartUp) {
  Task task;
  task.data.write("tovek-config.yml", "port: 1\n---\nport: 2\n");
  task.start();
  auto status = task.process->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string console = task.data.console();
  auto error = console.find("Tovek: Error parsing tovek-config.yml. Expected 1 yaml document, found 2.\n");
  auto end = console.find(TERMINATED);
  ASSERT_NE(error, std::string::npos) << console;
  ASSERT_NE(end, std::string::npos) << console;
  EXPECT_LT(error, end);
  EXPECT_FALSE(contains(console, "initialized"));
  EXPECT_FALSE(contains(task.data.jurixadm({"show", "stat"}).out, "Version.Server"));
}

TEST(TaskStart, SecondInstanceIsRefusedAndLeavesTheFirstOnesStatisticsAndFiles) {
  Task task;
  TempDir tmp;
  task.start({{"TMPDIR", tmp.path().string()}});
  // Listening comes after the queue is the task's own.
  ASSERT_TRUE(comes_up(*task.process, [&] { return contains(task.data.console(), "HTTPS Listening on"); }))
      << task.data.console();
  // A deploy database that the running task built and serves.
  const auto deploy = tmp.path() / ("tovek-deploy-" + std::to_string(::geteuid()));
  std::filesystem::create_directory(deploy);
  std::filesystem::permissions(deploy, std::filesystem::perms::owner_all);
  TempDir::write_to(deploy / "deploy_Example.jdb", "built by the first task");

  auto env = task.data.env();
  env["TMPDIR"] = tmp.path().string();
  Process second(TOVEK_BINARY, {}, env);
  auto status = second.wait(10s);
  ASSERT_TRUE(status) << "a second task must not take over the console queue";
  EXPECT_TRUE(task.process->running()) << "the first task goes on";
  EXPECT_TRUE(std::filesystem::exists(deploy / "deploy_Example.jdb")) << "the running task's file stays";
  auto stat = task.data.jurixadm({"show", "stat", "Tovek"});
  EXPECT_TRUE(contains(stat.out, "Tovek.Version.Server = 1.0.16")) << "the running task's statistics stay\n" << stat.out;
  EXPECT_EQ(task.data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_TRUE(task.process->wait(5s));
}

// A listener that cannot start ends the task at once: its error is on the console right away, the
// other listener stops too, and nothing is left to the runtime's shutdown limit.
TEST(TaskStart, ABadCertificateIsReportedAndEndsTheTaskAtOnce) {
  Task task;
  task.configure("cert: \"not a certificate\"\nkey: \"not a key\"\n");
  task.start();
  ASSERT_TRUE(eventually([&] { return contains(task.data.console(), "The HTTPS listener cannot start: "); }, 60s))
      << task.data.console();
  // From the report on, the task ends well within the runtime's 30-second limit on blocking work.
  auto status = task.process->wait(20s);
  ASSERT_TRUE(status) << task.data.console();
  EXPECT_EQ(*status, 0);
  const std::string console = task.data.console();
  const auto reported = console.find("Tovek: ERROR tovek: The HTTPS listener cannot start: ");
  const auto end = console.find(TERMINATED);
  ASSERT_NE(reported, std::string::npos) << console;
  ASSERT_NE(end, std::string::npos) << console;
  EXPECT_LT(reported, end);
  EXPECT_FALSE(contains(console, "left open")) << console;
}

TEST(TaskStart, WebVersionAndTraceSetting) {
  Task task;
  task.data.write("web/tovek-web-version.txt", "2.4.1\n");
  task.configure("tovekFiles: \"" + (task.data.path() / "web").string() + "\"\n");
  ASSERT_EQ(task.data.jurixadm({"set", "TOVEK_TRACE_ALL", "1"}).status, 0);
  task.start();
  ASSERT_TRUE(task.started()) << task.data.console();
  ASSERT_TRUE(eventually([&] { return contains(task.data.console(), "Tovek Web version: 2.4.1"); }));
  const std::string console = task.data.console();
  EXPECT_TRUE(contains(console, "Tovek: TOVEK_TRACE_ALL is set. Full logging enabled.")) << console;
  auto stat = task.data.jurixadm({"show", "stat", "Tovek"});
  EXPECT_TRUE(contains(stat.out, "Tovek.Version.Web = 2.4.1")) << stat.out;
  task.process->signal(SIGTERM);
  EXPECT_EQ(task.process->wait(5s), 0);
}

// The heap OpenSSL allocates from is a debug line, which the default console leaves out; a split
// that the build asks for and cannot make is a warning there, naming the cause.
TEST(TaskStart, SaysWhichHeapOpensslUses) {
  constexpr const char* ANY_HEAP_LINE = "OpenSSL allocates ";
#ifdef TOVEK_OPENSSL_ON_LIBC_HEAP
  const std::string debug_line =
      "Tovek: DEBUG tovek: OpenSSL allocates from the C library's heap, the rest of the task through jemalloc.";
#else
  const std::string debug_line = "Tovek: DEBUG tovek: OpenSSL allocates through malloc, as the rest of the task does.";
#endif
  struct Case {
    const char* name;
    std::string config;
    std::string preload;
    std::string line;  // empty: no line about OpenSSL's heap at all
  } cases[] = {
      {"debug console", "DEBUG: \"tovek=debug\"\n", "", debug_line},
      {"default console", "", "", ""},
#ifdef TOVEK_OPENSSL_ON_LIBC_HEAP
      {"OpenSSL allocated first", "", TOVEK_PRELOAD_OPENSSL_FIRST,
       "Tovek:  WARN tovek: OpenSSL allocates through malloc, not the C library's heap: it had allocated "
       "before the task could set its allocator."},
      {"__libc_ names taken", "", TOVEK_PRELOAD_LIBC_NAMES,
       "Tovek:  WARN tovek: OpenSSL allocates through malloc, not the C library's heap: __libc_malloc, "
       "__libc_realloc or __libc_free in this process is not the C library's own."},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    task.configure(c.config);
    std::map<std::string, std::string> env;
    if (!c.preload.empty()) env["LD_PRELOAD"] = c.preload;
    task.start(env);
    // The line is written as logging starts, before the line that says the task is up.
    ASSERT_TRUE(task.started()) << task.data.console() << task.process->err();
    const std::string console = task.data.console();
    if (c.line.empty())
      EXPECT_FALSE(contains(console, ANY_HEAP_LINE)) << console;
    else
      EXPECT_TRUE(contains(console, c.line + "\n")) << console;
    task.process->signal(SIGTERM);
    EXPECT_EQ(task.process->wait(5s), 0) << task.process->err();
  }
}

}  // namespace
}  // namespace tovek::test
