/*
 * Covers the reading of cache settings, the caches behind the console commands, the lock around
 * them, and two text helpers for formulas and lower case. The caches live as long as the process
 * and are reached through accessors such as INI_CACHE(), so a test has to clear what earlier ones
 * left before it counts entries. Counters are compared before and after a reset, not with fixed
 * numbers.
 */
#include "pelmar/caches.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cache/blocking_locked.hpp"
#include "cache/console_cache.hpp"
#include "japi/database.hpp"
#include "support/log_capture.hpp"
#include "pelmar/lower_case.hpp"
#include "support/platform_env.hpp"

namespace tovek::pelmar {
namespace {

TEST(CacheSetting, IntegersAreTakenAnythingElseFallsBackWithTheWarning) {
  struct Case {
    const char* yaml;
    int64_t expected;
    bool warns;
  } cases[] = {
      {"cache:\n  ini:\n    size: 7\n", 7, false},
      {"cache:\n  ini:\n    size: \"7\"\n", 20, true},  // a string is not an integer
      {"cache:\n  ini:\n    size: 0\n", 20, true},      // a cache of nothing holds nothing
      {"cache:\n  ini:\n    size: -3\n", 20, true},
      {"cache:\n  ini: 5\n", 20, true},  // the path breaks off at a scalar
  };
  for (const auto& c : cases) {
    auto store = config::load_config(c.yaml, "/files");
    ASSERT_TRUE(store) << store.error().report();
    // A new capture for each case, so that a warning from one row cannot satisfy the next.
    test::LogCapture log;
    // 20 is the fallback and 1 the smallest value accepted: 7 passes, while 0 and -3 fall below
    // the limit and give 20 with the warning.
    EXPECT_EQ(read_cache_setting(LOG_TARGET, *store, "cache:ini:size", 20, 1), c.expected) << c.yaml;
    EXPECT_EQ(log.has("WARN tovek::pelmar: Could not read cache:ini:size from config, using default."),
              c.warns)
        << c.yaml;
  }
  // With nothing configured, the built-in defaults answer without a warning.
  auto defaults = config::load_config("---", "/files");
  ASSERT_TRUE(defaults);
  // The fallback passed here is 1, so 129600 seconds, or 36 hours, can only come from the built-in
  // configuration.
  EXPECT_EQ(read_cache_setting(LOG_TARGET, *defaults, "cache:person_lookup:lifespan", 1, 0), 129600);
}

TEST(ConsoleCaches, ShowAndResetKeepCountersAndCapacity) {
  test::platform_data_dir();  // the caches read the configuration from the data directory
  auto* ini = platform_console_cache("ini");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(ini->name(), "ini");
  for (const char* name : {"ltpa-lookup", "person-lookup", "server-lookup"})
    EXPECT_NE(platform_console_cache(name), nullptr) << name;
  // An unknown name gives a null pointer, so callers must check before they use the result.
  EXPECT_EQ(platform_console_cache("session"), nullptr);

  // Leaves exactly one entry, one hit and one miss behind the clear. With both counters above
  // zero, a reset that wiped them would show up below.
  INI_CACHE().lock([](IniCache& c) {
    c.clear();
    c.insert("A", std::string("1"));
    c.get("A");
    c.get("missing");
  });
  cache::CacheStats before;
  ASSERT_TRUE(ini->show([&](const cache::CacheStats& s) { before = s; }));
  EXPECT_EQ(before.capacity, 20u);
  EXPECT_EQ(before.size, 1u);
  // No lifespan is set here, unlike the person-lookup cache further down, which reports one.
  EXPECT_FALSE(before.lifespan);

  bool cleared = false;
  ASSERT_TRUE(ini->reset([&] { cleared = true; }));
  EXPECT_TRUE(cleared);
  cache::CacheStats after;
  ASSERT_TRUE(ini->show([&](const cache::CacheStats& s) { after = s; }));
  EXPECT_EQ(after.size, 0u);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(after.capacity, 20u);

  // The person-lookup reset also empties the server-document cache.
  SERVER_DOC_CACHE().lock([](ServerDocCache& c) { c.insert(std::monostate{}, false); });
  cache::CacheStats person;
  ASSERT_TRUE(platform_console_cache("person-lookup")->show([&](const cache::CacheStats& s) { person = s; }));
  EXPECT_EQ(person.capacity, 1000u);
  EXPECT_EQ(person.lifespan, std::chrono::seconds(129600));
  ASSERT_TRUE(platform_console_cache("person-lookup")->reset([] {}));
  EXPECT_EQ(SERVER_DOC_CACHE().lock([](ServerDocCache& c) { return c.size(); }), 0u);
}

// An exception that leaves the callback marks the lock as poisoned. with() passes that flag to its
// callback, while lock() hands out the value regardless.
TEST(ConsoleCaches, PoisonedLockIsReportedAndTheCacheLeftAlone) {
  BlockingLocked<int> locked(5);
  EXPECT_THROW(locked.lock([](int& v) {
    v = 6;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(locked.with([](int&, bool poisoned) { return poisoned; }));
  // The 6 was written before the throw and is not rolled back, so a value behind a poisoned lock
  // may be half changed.
  EXPECT_EQ(locked.lock([](int& v) { return v; }), 6);  // still usable
}

TEST(FormulaText, InsertedTextStaysOneConstant) {
  namespace db = japi::database;
  EXPECT_EQ(db::formula_text_constant("web.example.com"), "\"web.example.com\"");
  // Each quote and each backslash gets a backslash in front. The quote after x therefore does not
  // end the constant, and the final backslash cannot swallow the closing quote.
  EXPECT_EQ(db::formula_text_constant(R"(x"}) | @True | ({\)"), R"("x\"}) | @True | ({\\")");
  EXPECT_EQ(db::formula_text_constant(""), "\"\"");
  // A line break or a NUL has no quoted form here: the result is empty, and the caller must handle
  // that.
  EXPECT_FALSE(db::formula_text_constant("a\nb"));
  // The explicit length keeps the NUL and the b; built from the bare literal, the string would end
  // after the a.
  EXPECT_FALSE(db::formula_text_constant(std::string("a\0b", 3)));
}

TEST(LowerCase, FullUnicodeMapping) {
  EXPECT_EQ(lower_case("Jörg MÜLLER"), "jörg müller");
  EXPECT_EQ(lower_case("CN=ÅSA"), "cn=åsa");
  // One letter becomes two code points, i and a combining dot, growing from two bytes to three.
  // Lower-casing can therefore lengthen a string and must not assume a buffer of the input's size.
  EXPECT_EQ(lower_case("İ"), "i\xcc\x87");  // full mapping, not the one-to-one simple one
  EXPECT_EQ(lower_case(""), "");
}

}  // namespace
}  // namespace tovek::pelmar
