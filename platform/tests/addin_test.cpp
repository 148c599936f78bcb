// The add-in task: stop requests seen by the idle call, status lines and statistics as the
// administrator sees them.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jurixlib.h"
#include "support.hpp"

namespace {

using jurix::test::Child;
using jurix::test::DataDir;
using jurix::test::init_platform;
using jurix::test::jmbcs;
using jurix::test::jurixadm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two threads wait in the idle call while a stop arrives in one of four ways. Both must end, and a
// later call must answer at once, so a stop is a lasting state and not an event that one waiter
// uses up.
TEST(Stop, EachWayEndsBothIdleLoopsAndStaysRequested) {
  struct Case {
    const char* name;
    std::function<void(const DataDir&, pid_t)> stop;
  } cases[] = {
      {"SIGTERM", [](const DataDir&, pid_t pid) { ::kill(pid, SIGTERM); }},
      {"SIGINT", [](const DataDir&, pid_t pid) { ::kill(pid, SIGINT); }},
      {"jurixadm stop",
       [](const DataDir& d, pid_t) { EXPECT_EQ(jurixadm(d.path(), {"stop", "stoppable"}).exit_code, 0); }},
      {"jurixadm tell quit",
       [](const DataDir& d, pid_t) {
         EXPECT_EQ(jurixadm(d.path(), {"tell", "STOPPABLE", "Quit"}).exit_code, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data directory per case, so a stop asked for in one case cannot reach the next.
    DataDir dir;
    Child task(dir.path(), [&](Child& self) {
      // The task is known by the last part of this path. The cases address it as "stoppable" and
      // "STOPPABLE", so letter case must not count.
      EXPECT_EQ(init_platform("/srv/bin/Stoppable"), 0);
      // The queue that `tell` writes to: "MQ$" and the task name. The last case reads its message
      // back from here.
      EXPECT_EQ(jurix_mq_create("MQ$Stoppable", 0, 0), 0);
      JHANDLE q = 0;
      EXPECT_EQ(jurix_mq_open("MQ$Stoppable", 0, &q), 0);
      std::atomic<int> ended{0};
      std::vector<std::thread> loops;
      for (int i = 0; i < 2; ++i)
        loops.emplace_back([&] {
          // Zero means the wait passed without a stop; anything else ends the loop.
          while (jurix_addin_idle(1000) == 0) {
          }
          ++ended;
        });
      self.send("running");
      for (auto& l : loops) l.join();
      self.send("ended");
      EXPECT_EQ(ended.load(), 2);
      const auto before = Clock::now();
      EXPECT_NE(jurix_addin_idle(1000), 0u) << "sticky";
      EXPECT_LT(Clock::now() - before, 50ms) << "answered at once";
      if (std::string(c.name) == "jurixadm tell quit") {
        // `tell ... Quit` does two things: it requests the stop and leaves its text, in the case
        // it was typed, in the queue.
        char buf[64];
        uint16_t len = 0;
        EXPECT_EQ(jurix_mq_get(q, buf, sizeof buf, 0, 0, &len), 0) << "quit is delivered too";
        EXPECT_EQ(std::string(buf, len), "Quit");
      }
      jurix_mq_close(q, 0);
      jurix_addin_exit(0);
      jurix_term();
      return 0;
    });
    ASSERT_EQ(task.expect(), "running");
    std::this_thread::sleep_for(150ms);  // both loops are inside the idle call
    c.stop(dir, task.pid());
    // A waiting idle call looks for a stop several times a second, not once per call.
    const auto asked = Clock::now();
    // The 2 s only bound the wait for the message; the requirement is the 500 ms below, half of
    // one idle period.
    EXPECT_EQ(task.expect(2s), "ended");
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_EQ(task.wait(5s), 0) << task.stderr_text();
  }
}

// No task is started here, so both verbs must fail and repeat the name as it was typed.
TEST(Stop, RefusedForATaskThatIsNotRunning) {
  DataDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stop", "Ghost"}, std::vector<std::string>{"tell", "Ghost", "quit"}}) {
    const auto r = jurixadm(dir.path(), args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("task Ghost is not running"), std::string::npos) << r.err;
  }
}

// The child sets lines and statistics and the parent reads them through jurixadm. The messages
// between them hold the child still during each reading.
TEST(StatusAndStatistics, ShownWhileTheTaskRuns) {
  DataDir dir;
  Child task(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform("/srv/bin/tovek"), 0);
    void* pointer = &pointer;
    JHANDLE line = 0;
    jurix_addin_default_status_line(&pointer, &line);
    EXPECT_NE(line, 0u);
    // The deleted handle and handle 0 are written to further down; neither may show up in the task
    // list.
    jurix_status_line_delete(line);
    const JHANDLE https = jurix_status_line_create("Tovek");
    // The same name a second time makes a second line, not a replacement.
    const JHANDLE http = jurix_status_line_create("Tovek");
    jurix_status_line_set_text(https, "HTTPS Listening on 0.0.0.0:9443");
    jurix_status_line_set_text(http, jmbcs("HTTP Listening on [::]:9080 — ok").c_str());
    jurix_status_line_set_text(line, "deleted line: ignored");
    jurix_status_line_set_text(0, "ignored");

    // The line break must come out as a backslash and an "n", so that a value stays on one line.
    const std::string version = jmbcs("1.0.16"), web = jmbcs("2.1 ß\n");
    EXPECT_EQ(jurix_stat_update("Tovek", "Version.Server", 1, JURIX_STAT_TEXT, version.c_str()), 0);
    EXPECT_EQ(jurix_stat_update("Tovek", "Version.Web", 1, JURIX_STAT_TEXT, web.c_str()), 0);
    // Repeating an update must leave one entry, as the listings below show.
    EXPECT_EQ(jurix_stat_update("Tovek", "Version.Web", 1, JURIX_STAT_TEXT, web.c_str()), 0);
    const double load = 0.25;
    EXPECT_EQ(jurix_stat_update("Other", "Load", 1, JURIX_STAT_NUMBER, &load), 0);
    // Refused updates leave nothing behind: neither Other.Bad nor Other.Null is listed later.
    EXPECT_EQ(jurix_stat_update("Other", "Bad", 1, 3, &load), JERR_STAT_KIND);
    EXPECT_EQ(jurix_stat_update("Other", "Null", 1, JURIX_STAT_TEXT, nullptr), JERR_BAD_ARGUMENT);
    self.send("ready");
    self.receive();
    jurix_status_line_set_text(https, "HTTPS stopping");
    self.send("changed");
    self.receive();
    // _exit skips destructors and exit handlers, so the lines and statistics are never withdrawn
    // by the task itself.
    _exit(0);  // ends without cleaning up
    return 0;
  });
  ASSERT_EQ(task.expect(), "ready");
  EXPECT_EQ(jurixadm(dir.path(), {"show", "tasks"}).out,
            "Tovek  HTTPS Listening on 0.0.0.0:9443\n"
            "Tovek  HTTP Listening on [::]:9080 — ok\n");
  // The filter ignores case, while the output keeps the name as the task wrote it.
  EXPECT_EQ(jurixadm(dir.path(), {"show", "stat", "tovek"}).out,
            "Tovek.Version.Server = 1.0.16\n"
            "Tovek.Version.Web = 2.1 ß\\n\n");
  EXPECT_EQ(jurixadm(dir.path(), {"show", "stat"}).out,
            "Other.Load = 0.25\n"
            "Tovek.Version.Server = 1.0.16\n"
            "Tovek.Version.Web = 2.1 ß\\n\n");
  task.tell("change");
  ASSERT_EQ(task.expect(), "changed");
  // "Tovek  HTTPS stopping" is 5 + 2 + 14 = 21 characters; the second line is left out of the
  // comparison.
  EXPECT_EQ(jurixadm(dir.path(), {"show", "tasks"}).out.substr(0, 21), "Tovek  HTTPS stopping");
  task.tell("die");
  EXPECT_EQ(task.wait(), 0);
  EXPECT_EQ(jurixadm(dir.path(), {"show", "tasks"}).out, "") << "lines of a dead process";
  EXPECT_EQ(jurixadm(dir.path(), {"show", "stat"}).out, "");
}

}  // namespace
