/*
 * Checks the console from a message to the lines it leaves in the console log. Single commands go
 * straight to answer_message; the queue tests put messages on a real message queue and let
 * process_console_commands or process_messages read and answer them. Output is read through a
 * ConsoleTail made before the command, so that only new lines are compared.
 */
#include "console/console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "console/console_lines.hpp"
#include "japi/mq.hpp"
#include "jurixlib.h"
#include "http/web_version.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"

namespace tovek::console {
namespace {

using Lines = std::vector<std::string>;

Lines version_lines() {
  Lines lines{"Tovek server version: 1.0.16"};
  // The second line depends on whether a web version can be found, so the expectation asks the
  // same function and fits either case.
  if (auto web = http::check_web_version()) lines.push_back("Tovek web version: " + *web);
  return lines;
}

class ConsoleMessages : public test::PlatformTest {
 protected:
  // A queue of this test's own, with `messages` put on it in order.
  uint32_t queue_with(const std::string& name, const Lines& messages) {
    auto q = japi::mq_create(name);
    EXPECT_TRUE(q) << q.error().report();
    // Zero tells the caller that there is no queue; the tests stop on it before using the handle.
    if (!q) return 0;
    const std::string jname = japi::string_to_jmbcs(name);
    for (const auto& m : messages)
      EXPECT_EQ(jurix_mq_put(jname.data(), m.data(), static_cast<uint16_t>(m.size())), 0) << m;
    return *q;
  }
  // Gives lines.size() for a line that is missing, so a chain of "less than" checks has to end
  // with one against the size to prove that the last line was found.
  static size_t index_of(const Lines& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

TEST_F(ConsoleMessages, AnswersAreConsoleLinesEndingInAnEmptyOne) {
  test::LogCapture log;
  {
    test::ConsoleTail tail;
    answer_message("");
    const Lines lines = tail.lines();
    // Twelve lines of help and the closing empty one.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Tovek Server");
    EXPECT_EQ(lines[2], "Usage: tell tovek <COMMAND>");
    EXPECT_EQ(lines[11], "  -h, --help  Print help");
    EXPECT_EQ(lines[12], "");
    // A line that cannot be split counts as empty.
    test::ConsoleTail open_quote;
    answer_message("cache show 'ini");
    EXPECT_EQ(open_quote.lines(), lines);
  }
  {
    test::ConsoleTail tail;
    answer_message("cache reset INI");
    const Lines lines = tail.lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "error: invalid value 'INI' for '[WHICH]'");
    EXPECT_EQ(lines[7], "For more information, try '--help'.");
    EXPECT_EQ(lines[8], "");
  }
  for (std::string line : {"v", "V", "version"}) {
    test::ConsoleTail tail;
    answer_message(line);
    EXPECT_EQ(tail.lines(), version_lines()) << line;
  }
  {
    test::ConsoleTail tail;
    answer_message("qui");
    // Quit is carried out without an answer on the console.
    EXPECT_TRUE(tail.lines().empty());
  }
  {
    test::ConsoleTail tail;
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the message is turned away as a whole
    // before it is parsed.
    answer_message("cache \xff\xfe show");
    EXPECT_EQ(tail.lines(), Lines{"Console command ignored: it is not valid UTF-8."});
  }
  // Straight to the console, never through the log.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConsoleMessages, EveryWaitingMessageIsAnsweredInOrderInOneCall) {
  const uint32_t q = queue_with("MQ$ConsoleOrder", {"version", "help quit", "bogus"});
  ASSERT_NE(q, 0u);
  test::ConsoleTail tail;
  auto r = process_console_commands(q);
  ASSERT_TRUE(r) << r.error().report();
  const Lines lines = tail.lines();
  const size_t version = index_of(lines, "Tovek server version: 1.0.16");
  const size_t quit = index_of(lines, "Quits the task");
  const size_t bogus = index_of(lines, "error: unrecognised subcommand 'bogus'");
  EXPECT_EQ(version, 0u);
  EXPECT_LT(version, quit);
  EXPECT_LT(quit, bogus);
  // With the two checks above, this proves that the three answers are there and in the order the
  // messages were sent.
  EXPECT_LT(bogus, lines.size());
  EXPECT_EQ(lines.back(), "");

  auto empty = japi::mq_get(q);
  ASSERT_TRUE(empty);
  // The read itself succeeds; the empty value inside it says that no message was waiting.
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(process_console_commands(q));  // an empty queue is success at once
  japi::mq_close(q);
}

TEST_F(ConsoleMessages, FailedReadEndsTheCallAndLeavesTheRestQueued) {
  const uint32_t q = queue_with("MQ$ConsoleReadError", {"version", "help quit", "help version"});
  ASSERT_NE(q, 0u);
  std::unique_ptr<test::Fault> fault;
  int reads = 0;
  test::ConsoleTail tail;
  auto r = process_messages([&] {
    // The fault is set just before the second read, so the first message is read and answered
    // normally and the failure comes with two messages still queued.
    if (++reads == 2) fault = std::make_unique<test::Fault>("jurix_mq_get", "0x0206");
    return japi::mq_get(q);
  });
  ASSERT_FALSE(r);
  // Exactly two reads show that the failed one ended the call and was not tried again.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(tail.lines(), version_lines());
  // The fault has to go before the queue is read again, or the call below would fail as well.
  fault.reset();

  // The two messages behind the failed read are still there, in their order.
  test::ConsoleTail rest;
  ASSERT_TRUE(process_console_commands(q));
  const Lines lines = rest.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Quits the task");
  EXPECT_LT(index_of(lines, "Quits the task"), index_of(lines, "Print the version"));
  EXPECT_LT(index_of(lines, "Print the version"), lines.size());
  japi::mq_close(q);
}

}  // namespace
}  // namespace tovek::console
