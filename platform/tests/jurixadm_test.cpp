// jurixadm as the administrator uses it: init, settings, and its errors.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "jurixlib.h"
#include "support.hpp"

namespace {

using jurix::test::DataDir;
using jurix::test::jurixadm;

// Returns the permission bits alone. If stat fails, the zeroed struct gives 0, which equals
// neither of the modes the tests expect.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(JurixadmInit, CreatesAPrivateDirectoryAndKeepsAnInitialisedOne) {
  DataDir scratch;
  // None of these three levels exists yet, so init has to create the parents as well.
  const auto dir = scratch.path() / "deep" / "er" / "data";
  auto r = jurixadm(dir, {"init", "--server", "CN=Mail1/O=Acme"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "jurix.ini"), 0600u);
  EXPECT_EQ(jurixadm(dir, {"show", "settings"}).out, "ServerName=CN=Mail1/O=Acme\n");

  // Adds a setting so that the second init has something to lose: afterwards both the first server
  // name and this line must still be there.
  ASSERT_EQ(jurixadm(dir, {"set", "TOVEK_WEB_HOST", "web.acme.com"}).exit_code, 0);
  r = jurixadm(dir, {"init", "--server", "CN=Other/O=Acme"});
  // Running init again is a success and not an error, even though the new server name is ignored.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("already initialised"), std::string::npos) << r.out;
  EXPECT_EQ(jurixadm(dir, {"show", "settings"}).out,
            "ServerName=CN=Mail1/O=Acme\nTOVEK_WEB_HOST=web.acme.com\n");

  const auto plain = scratch.path() / "plain";
  ASSERT_EQ(jurixadm(plain, {"init"}).exit_code, 0);
  EXPECT_EQ(jurixadm(plain, {"show", "settings"}).out, "ServerName=CN=Server1/O=Example\n");
}

TEST(JurixadmInit, RefusesWhatItCannotMakeOrTrust) {
  DataDir scratch;
  scratch.write("a-file", "x");
  // The parent is a regular file, so no directory can be made below it, whatever rights the test
  // runs with.
  auto r = jurixadm(scratch.file("a-file") / "data", {"init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot create the data directory"), std::string::npos) << r.err;

  ::chmod(scratch.path().c_str(), 0777);
  // The directory already exists with mode 0777. That mode was set with chmod, which the umask
  // does not narrow, so the write bits for group and others are really there.
  r = jurixadm(scratch.path(), {"init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("writable by group or others"), std::string::npos) << r.err;
}

TEST(JurixadmSettings, SetUnsetShow) {
  DataDir dir("# the admin's comment\nServerName=CN=Server1/O=Example\n");
  EXPECT_EQ(jurixadm(dir.path(), {"set", "TOVEK_TRACE_ALL", "1"}).exit_code, 0);
  // The name matches the existing line without regard to case. The value is replaced in its old
  // place and the name takes the new spelling, as the expected output shows.
  EXPECT_EQ(jurixadm(dir.path(), {"set", "servername", "CN=S2/O=Example"}).exit_code, 0);
  EXPECT_EQ(jurixadm(dir.path(), {"show", "settings"}).out,
            "servername=CN=S2/O=Example\nTOVEK_TRACE_ALL=1\n");
  EXPECT_EQ(jurixadm(dir.path(), {"unset", "tovek_trace_all"}).exit_code, 0);
  // Reads the file itself because show leaves the comment line out, and an edit must not drop it.
  EXPECT_EQ(dir.read("jurix.ini"), "# the admin's comment\nservername=CN=S2/O=Example\n");
}

TEST(JurixadmErrors, OneLineReasonAndNonZeroExit) {
  DataDir dir;
  DataDir broken("ServerName=CN=Server1/O=Example\nthis is no setting\n");
  // One byte above the limit. The expected text gives 65343 against 65342, and it comes although
  // the task is not running, so the length has to be checked before the task is looked for.
  const std::string too_long(JURIX_MQ_MAX_MESSAGE + 1, 'x');
  // In the rows below exit code 2 stands for a command that is worded wrongly, and 1 for a
  // well-formed one that could not be carried out.
  struct Case {
    const std::filesystem::path where;
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  } cases[] = {
      {dir.path(), {"frobnicate"}, 2, "unknown verb 'frobnicate'"},
      {dir.path(), {"show", "everything"}, 2, "cannot show 'everything'"},
      {dir.path(), {"set", "OnlyName"}, 2, "usage: jurixadm set NAME VALUE"},
      {dir.path(), {"set", "Name", "line\nbreak"}, 1, "control character"},
      {dir.path(), {"unset", "NotThere"}, 1, "no setting NotThere"},
      {dir.path(), {"tell", "Tovek"}, 2, "usage: jurixadm tell TASK WORDS"},
      {dir.path(), {"tell", "Tovek", "cache", "show"}, 1, "task Tovek is not running"},
      {dir.path(), {"tell", "Tovek", too_long}, 1, "65343 bytes long; a task's queue takes at most 65342"},
      {dir.path(), {"stop", "Tovek"}, 1, "task Tovek is not running"},
      {dir.path() / "missing", {"show", "tasks"}, 1, "does not exist; run `jurixadm init`"},
      {broken.path(), {"show", "settings"}, 1, "jurix.ini, line 2: expected NAME=VALUE"},
      {broken.path(), {"tell", "Tovek", "x"}, 1, "jurix.ini, line 2"},
  };
  for (const auto& c : cases) {
    // The second argument is cut to 20 characters so that the oversized message does not fill the
    // trace.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 20) : ""));
    const auto r = jurixadm(c.where, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.err.rfind("jurixadm: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The first newline must also be the last character. Empty output would pass this line, since
    // both sides would then be the largest size_t, but the prefix check above fails on it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // No arguments at all is a request for help: the usage goes to standard output with exit code 0,
  // unlike an unknown verb.
  const auto help = jurixadm(dir.path(), {});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: jurixadm"), std::string::npos);
}

// What the descriptor delivers until `needle` has arrived or `timeout` passed.
std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
  // The result may run past the needle, since everything the last read brought is kept. Callers
  // comparing for equality therefore pass a needle that ends the expected text.
  std::string got;
  // One deadline covers all rounds, so output that trickles in cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Without this check a negative rest would reach poll, which takes that as waiting forever.
    if (left.count() <= 0) break;
    struct pollfd p {fd, POLLIN, 0};
    // A timeout and an interrupted call both return to the top of the loop, where the deadline
    // decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that the writing end was closed; what arrived before is still returned.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(JurixadmConsole, PrintsTheLogAndFollowsItAcrossRotation) {
  DataDir dir;
  dir.write("console.log", "first line\n");
  int out[2];
  // With O_CLOEXEC both pipe ends vanish in the child on exec, while the copy that dup2 puts on
  // standard output stays open.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv("JURIX_DATA", dir.path().c_str(), 1);
    ::execl(JURIXADM_BINARY, "jurixadm", "console", static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit avoids running the test program's exit handlers a second
    // time in the child, and 127 then fails the status check at the end.
    _exit(127);
  }
  ::close(out[1]);
  using namespace std::chrono_literals;
  EXPECT_EQ(read_until(out[0], "first line\n", 5s), "first line\n");
  std::ofstream(dir.file("console.log"), std::ios::app) << "second line\n";
  EXPECT_EQ(read_until(out[0], "second line\n", 5s), "second line\n");
  // The line is written just before the rename, with no wait between them. The follower must
  // therefore read the old file to its end before it turns to the new one, and the expected text
  // holds both lines in that order.
  std::ofstream(dir.file("console.log"), std::ios::app) << "last of the old file\n";
  std::filesystem::rename(dir.file("console.log"), dir.file("console.log.1"));
  dir.write("console.log", "new file\n");
  EXPECT_EQ(read_until(out[0], "new file\n", 5s), "last of the old file\nnew file\n");
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // SIGINT has to lead to a normal exit with code 0; a process killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
