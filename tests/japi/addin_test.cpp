/*
 * Drives the add-in calls against the platform and reads each effect back by another route: the
 * last console line, a queue filled through the C interface, and the output of a separate admin
 * process. Text for people is translated on the way, while queue payloads must come back byte for
 * byte.
 */
#include "japi/addin.hpp"

#include <gtest/gtest.h>

#include "japi/mq.hpp"
#include "jurixlib.h"
#include "support/platform_env.hpp"
#include "support/process.hpp"

namespace tovek::japi {
namespace {

using test::last_console_line;
using test::platform_data_dir;

TEST(ConsoleLine, PercentSignsAndCut) {
  platform_data_dir();
  struct Case {
    // The 500-byte limit covers the message alone, not the "Tovek: " prefix. With 499 letters, a
    // doubled '%' makes 501 bytes and the three-byte '€' makes 502, so both straddle the cut.
    std::string message, line;
  } cases[] = {
      // The console shows "%%" as one '%': every '%' of the message is doubled on its way.
      {"100%", "Tovek: 100"},
      {"a%b", "Tovek: a%b"},
      {"a%%b", "Tovek: a%%b"},
      {"", "Tovek: "},
      {"Grüße", "Tovek: Grüße"},
      {std::string(600, 'a'), "Tovek: " + std::string(500, 'a')},
      // The doubled sign that ends the cut goes entirely.
      {std::string(499, 'a') + "%", "Tovek: " + std::string(499, 'a')},
      // A character across byte 500 is dropped whole, never split.
      {std::string(499, 'a') + "€", "Tovek: " + std::string(499, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(addin_log_message(TASK_NAME, c.message));
    EXPECT_EQ(last_console_line(), c.line) << c.message.substr(0, 20);
  }
}

TEST(Queue, CreateGetEmptyAndRawBytes) {
  const auto dir = platform_data_dir();
  EXPECT_EQ(task_queue_name(TASK_NAME), "MQ$Tovek");
  auto queue = mq_create("MQ$AddinTest");
  ASSERT_TRUE(queue) << queue.error().report();
  auto empty = mq_get(*queue);
  ASSERT_TRUE(empty);
  // An empty queue is a success holding no value, distinct from a failed call.
  EXPECT_FALSE(empty->has_value());

  for (std::string m : {std::string("cache show"), std::string(), std::string("\xff\xfe bytes"),
                        std::string("Grüße")}) {
    // The explicit length lets the empty string count as a message of zero bytes.
    ASSERT_EQ(jurix_mq_put(string_to_jmbcs("MQ$AddinTest").data(), m.data(),
                           static_cast<uint16_t>(m.size())),
              0);
    auto got = mq_get(*queue);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, m);
  }
  mq_close(*queue);
}

TEST(Stat, PublishedAsText) {
  const auto dir = platform_data_dir();
  ASSERT_TRUE(update_stat(1, ServerStat::version_web("2.0 Grüße")));
  auto shown = test::run(JURIXADM_BINARY, {"show", "stat", "Tovek"}, {{"JURIX_DATA", dir.string()}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Tovek.Version.Web = 2.0 Grüße"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace tovek::japi
