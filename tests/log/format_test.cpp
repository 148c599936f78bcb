/*
 * Pins the exact text of the console line and of the UTC date and timestamp, since each is
 * compared byte for byte.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>

namespace tovek::log {
namespace {

using namespace std::chrono;

// Levels are padded on the left to five characters, so the targets line up: INFO and WARN get one
// leading blank.
TEST(LogFormat, ConsoleLineHasFiveColumnLevelTargetMessageAndFields) {
  const Field fields[] = {{"peer", "10.0.0.1"}, {"bytes", "12"}};
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Trace, "TRACE tovek::jrpc: relay peer=10.0.0.1 bytes=12\n"},
      {Level::Debug, "DEBUG tovek::jrpc: relay peer=10.0.0.1 bytes=12\n"},
      {Level::Info, " INFO tovek::jrpc: relay peer=10.0.0.1 bytes=12\n"},
      {Level::Warn, " WARN tovek::jrpc: relay peer=10.0.0.1 bytes=12\n"},
      {Level::Error, "ERROR tovek::jrpc: relay peer=10.0.0.1 bytes=12\n"},
  };
  for (const auto& [level, line] : cases)
    EXPECT_EQ(format_console(level, "tovek::jrpc", "relay", fields), line);
  // Without fields, the line feed follows the message directly, with no trailing blank.
  EXPECT_EQ(format_console(Level::Info, "tovek", "TovekServer task initialized.", {}),
            " INFO tovek: TovekServer task initialized.\n");
}

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
  // 2025-01-31T23:59:59.000042Z, and a time before 1970 to catch rounding towards zero.
  const auto t = sys_days{year{2025} / January / 31} + 23h + 59min + 59s + 42us + 900ns;
  // The extra 900ns are cut off, not rounded up to 43 microseconds.
  EXPECT_EQ(format_utc_timestamp(t), "2025-01-31T23:59:59.000042Z");
  EXPECT_EQ(format_utc_date(t), "2025-01-31");
  // This is half a second before the epoch: rounding towards zero would land in 1970, rounding
  // down gives 23:59:59 plus 500000 microseconds.
  const auto before = sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms;
  EXPECT_EQ(format_utc_timestamp(before), "1969-12-31T23:59:59.500000Z");
}

}  // namespace
}  // namespace tovek::log
