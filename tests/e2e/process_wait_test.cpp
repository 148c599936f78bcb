// The wait for a started process to come up: what its failure says of the process.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/text.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

TEST(ComesUp, AFailureSaysHowTheProcessEndedOrThatItRunsAndWhatItPrinted) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    std::vector<std::string> said;
  } cases[] = {
      {"echo starting; echo 'no such file' >&2; exit 3", 60s,
       {"before it ended", "exited with status 3", "its stdout:\nstarting\n", "its stderr:\nno such file\n",
        "(it was to print \"ready\")"}},
      {"echo partial; kill -SEGV $$", 60s, {"before it ended", "was ended by signal 11 (SEGV)", "partial"}},
      {"printf 'no newline'; exec sleep 60", 300ms, {"in time", "still runs", "its stdout:\nno newline\n", "its stderr: nothing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Process p("/bin/sh", {"-c", c.script}, {});
    const auto begin = std::chrono::steady_clock::now();
    const auto result = prints(p, "ready", c.limit);
    ASSERT_FALSE(result);
    // A process that ended fails the wait then, not at its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    for (const auto& part : c.said) EXPECT_TRUE(contains(result.message(), part)) << part << "\n" << result.message();
  }
  // Up, and up even though it ended right after saying so.
  for (const char* script : {"echo ready; exec sleep 60", "echo ready"}) {
    Process p("/bin/sh", {"-c", script}, {});
    EXPECT_TRUE(prints(p, "ready")) << script;
  }
}

}  // namespace
}  // namespace tovek::test
