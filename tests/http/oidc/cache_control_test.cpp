// The key set's expiry from its Cache-Control field.
#include <gtest/gtest.h>

#include "http/oidc/oidc_client.hpp"
#include "support/log_capture.hpp"

namespace tovek::http::oidc {
namespace {

using namespace std::chrono_literals;

// Reads the lifetime from response headers and checks the point in time made of it. The first
// Cache-Control field decides, even if a later one has a max-age, and within it the first max-age
// directive counts. The name is matched in lower case with no space before the equals sign, and
// `s-maxage` is not mistaken for it. A value that is no number, or too large, gives no expiry.
TEST(CacheControl, MaxAgeOfTheFirstFieldAndFirstDirective) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<int64_t> seconds;  // none: no expiry
    // Null means that the row does not check the log, not that nothing is written.
    const char* logged;              // a line the case writes, if any
  } cases[] = {
      {{{"cache-control", "public, max-age=3600"}}, 3600, nullptr},
      {{{"cache-control", "max-age=0"}}, 0, nullptr},
      {{{"cache-control", "max-age=+60"}}, 60, nullptr},
      {{{"cache-control", "max-age=60, max-age=5"}}, 60, nullptr},
      {{{"cache-control", "s-maxage=10,  max-age=20 "}}, 20, nullptr},
      {{{"cache-control", "no-cache"}, {"cache-control", "max-age=60"}}, std::nullopt,
       "DEBUG tovek::http::oidc: Failed to find a Cache-Control header with max-age directive."},
      {{{"cache-control", "Max-Age=60"}}, std::nullopt, nullptr},
      {{{"cache-control", "max-age = 60"}}, std::nullopt, nullptr},
      {{{"cache-control", "max-age=abc"}}, std::nullopt, "ERROR tovek::http::oidc: Failed to parse max-age: invalid digit found in string"},
      {{{"cache-control", "max-age=\"60\""}}, std::nullopt, nullptr},
      {{{"cache-control", "max-age=99999999999999999999"}}, std::nullopt,
       "ERROR tovek::http::oidc: Failed to parse max-age: number too large to fit in target type"},
      {{{"cache-control", "max-age=18446744073709551615"}}, std::nullopt, nullptr},  // beyond any time point
      {{{"cache-control", "max-age=60\x01"}}, std::nullopt, nullptr},
      {{}, std::nullopt, "TRACE tovek::http::oidc: Cache-Control header: None"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    // The function reads the clock itself, so its result is held between two readings. For
    // `max-age=3600` it must lie from before + 3600 s to after + 3600 s.
    const auto before = std::chrono::system_clock::now();
    auto at = expires_at_from_cache_control(c.headers);
    const auto after = std::chrono::system_clock::now();
    const std::string what = c.headers.empty() ? "(none)" : c.headers.front().second;
    if (c.seconds) {
      ASSERT_TRUE(at) << what;
      EXPECT_GE(*at, before + std::chrono::seconds(*c.seconds)) << what;
      EXPECT_LE(*at, after + std::chrono::seconds(*c.seconds)) << what;
    } else {
      EXPECT_FALSE(at) << what;
    }
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << what;
    }
  }
}

}  // namespace
}  // namespace tovek::http::oidc
