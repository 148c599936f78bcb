// The session settings read from a configuration text over the built-in defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "http/session/session_config.hpp"

namespace tovek::http::session {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCacheWarning = "Could not read session_cache_size from config, using default.";

SessionConfig read(const std::string& text, std::vector<std::string>* warnings = nullptr) {
  auto store = config::load_config(text, "/opt/tovek/tovek-files");
  EXPECT_TRUE(store.has_value()) << text;
  std::vector<std::string> ignored;
  return read_session_config(*store, warnings ? warnings : &ignored);
}

TEST(SessionConfig, DefaultsWithoutAnyUserSetting) {
  const SessionConfig c = read("");
  EXPECT_FALSE(c.max_age);
  EXPECT_FALSE(c.expires);
  EXPECT_EQ(c.path, "/");
  EXPECT_EQ(c.cache_size, 10000u);
  EXPECT_TRUE(c.http_only);
  EXPECT_TRUE(c.secure);
  EXPECT_EQ(c.same_site, SameSite::None);
  EXPECT_EQ(session_lifespan(c), 86400s);
}

TEST(SessionConfig, SameSiteIsCaseFoldedAndAnythingElseIsNone) {
  struct Case {
    const char* yaml;
    SameSite want;
  } cases[] = {
      {"Strict", SameSite::Strict}, {"LAX", SameSite::Lax},   {"lax", SameSite::Lax},
      {"none", SameSite::None},     {"''", SameSite::None},   {"5", SameSite::None},
      {"true", SameSite::None},     {"laxx", SameSite::None}, {"' lax'", SameSite::None},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(read(std::string("session:\n  sameSite: ") + yaml + "\n").same_site, want);
  }
  EXPECT_EQ(same_site_text(SameSite::Strict), "Strict");
  EXPECT_EQ(same_site_text(SameSite::Lax), "Lax");
  EXPECT_EQ(same_site_text(SameSite::None), "None");
}

// Each key takes one YAML kind; any other kind leaves the default.
TEST(SessionConfig, IllTypedValuesGiveTheDefaults) {
  const SessionConfig c = read(
      "session:\n"
      "  maxAge: '3600'\n"
      "  expires: 1.5\n"
      "  path: 7\n"
      "  httpOnly: 'false'\n"
      "  secure: yes\n");  // a string in the core schema, not a boolean
  EXPECT_FALSE(c.max_age);
  EXPECT_FALSE(c.expires);
  EXPECT_EQ(c.path, "/");
  EXPECT_TRUE(c.http_only);
  EXPECT_TRUE(c.secure);
}

TEST(SessionConfig, WellTypedValuesAreTaken) {
  const SessionConfig c = read(
      "session:\n"
      "  maxAge: 3600\n"
      "  expires: 253402300799\n"
      "  path: ''\n"
      "  httpOnly: false\n"
      "  secure: false\n"
      "session_cache_size: 250\n");
  EXPECT_EQ(c.max_age, 3600);
  EXPECT_EQ(c.expires, 253402300799);
  EXPECT_EQ(c.path, "");  // an empty path stays empty
  EXPECT_FALSE(c.http_only);
  EXPECT_FALSE(c.secure);
  EXPECT_EQ(c.cache_size, 250u);
  EXPECT_EQ(session_lifespan(c), 3600s);
}

TEST(SessionConfig, LifespanFollowsMaxAge) {
  EXPECT_EQ(session_lifespan(read("session:\n  maxAge: 0\n")), 0s);
  EXPECT_EQ(session_lifespan(read("session:\n  expires: 2000000000\n")), 86400s);
}

// A negative age would end each session as it starts: the default is used instead, with a warning.
TEST(SessionConfig, NegativeMaxAgeFallsBackToTheDefaultWithAWarning) {
  std::vector<std::string> warnings;
  auto c = read("session:\n  maxAge: -30\n", &warnings);
  EXPECT_FALSE(c.max_age);
  EXPECT_EQ(session_lifespan(c), 86400s);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"The session:maxAge -30 is negative; using the default of 86400 seconds instead."});
  warnings.clear();
  EXPECT_EQ(read("session:\n  maxAge: 0\n", &warnings).max_age, 0);
  EXPECT_TRUE(warnings.empty());
}

// A cache size outside 1..10,000,000 would make a store that cannot hold a session or that asks
// for more room than exists: the default is used, with a warning. An ill-typed one is silent.
TEST(SessionConfig, CacheSizeOutOfRangeFallsBackWithAWarning) {
  struct Case {
    const char* yaml;
    uint64_t want;
    bool warns;
  } cases[] = {
      {"0", 10000, true},
      {"-1", 10000, true},
      {"18446744073709551615", 10000, false},  // too large for 64 bits: not an integer
      {"9223372036854775807", 10000, true},
      {"10000001", 10000, true},
      {"10000000", 10000000, false},
      {"1", 1, false},
      {"'500'", 10000, false},
      {"~", 10000, false},
  };
  for (const auto& [yaml, want, warns] : cases) {
    SCOPED_TRACE(yaml);
    std::vector<std::string> warnings;
    EXPECT_EQ(read(std::string("session_cache_size: ") + yaml + "\n", &warnings).cache_size, want);
    if (warns)
      EXPECT_EQ(warnings, std::vector<std::string>{kCacheWarning});
    else
      EXPECT_TRUE(warnings.empty());
  }
}

}  // namespace
}  // namespace tovek::http::session
