/*
 * Drives the cache commands of the server console through answer_message and compares the lines
 * written to the console log with figures read straight from the caches. The caches belong to the
 * whole process, so the tests first set up what they need: a published session store, a new OIDC
 * cache and known entries in the others. Hits and misses outlive a reset, which is why reports are
 * compared with figures taken just before the command and not with fixed counts. The remaining
 * tests cover caches that are absent, use from several threads at once and, in a child process,
 * locks that a failed holder has poisoned.
 */
#include "console/cache_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <memory>
#include <stdexcept>

#include "cache/console_cache.hpp"
#include "console/console.hpp"
#include "console/console_lines.hpp"
#include "http/oidc/oidc_cache.hpp"
#include "http/session/session_store.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "pelmar/async_caches.hpp"
#include "pelmar/caches.hpp"
#include "support/log_capture.hpp"
#include "support/platform_env.hpp"

namespace tovek::console {
namespace {

using Lines = std::vector<std::string>;
namespace session = http::session;
namespace oidc = http::oidc;

// The figures of a cache with the uniform console view, read the way the console reads them.
cache::CacheStats stats_of(CacheName name) {
  // The idpcat cache has an accessor of its own; the other four uniform caches are found by their
  // console name. Session and oidc have no such view, so this must not be called for them.
  cache::ConsoleCache* view = name == CacheName::Idpcat ? &japi::saml::idpcat_console_cache()
                                                          : pelmar::platform_console_cache(cache_name_text(name));
  cache::CacheStats s;
  // show hands the figures to the callback and returns whether it could; on false the caller gets
  // the initial figures along with a recorded failure.
  EXPECT_TRUE(view->show([&](const cache::CacheStats& got) { s = got; })) << cache_name_text(name);
  return s;
}

// Builds the block that a report holds for one uniform cache, in the order the console writes it:
// the name, then four indented figures.
Lines five_lines(std::string_view name, const cache::CacheStats& s) {
  return {"Name: " + std::string(name), "  capacity: " + std::to_string(s.capacity),
          "  size: " + std::to_string(s.size), "  hits: " + std::to_string(s.hits),
          "  misses: " + std::to_string(s.misses)};
}

// The number goes into the last byte. Callers cast a growing int to uint8_t, so 256 gives the same
// number as 0.
session::Uuid uuid(uint8_t n) {
  session::Uuid u;
  u.bytes[15] = n;
  return u;
}

// A session store of the default settings, published for the console, holding `sessions` sessions.
std::shared_ptr<session::StoreType> publish_store(int sessions) {
  auto store = session::make_session_store(session::SessionConfig{});
  for (int i = 0; i < sessions; ++i)
    store->write()->insert(uuid(static_cast<uint8_t>(i)), std::make_shared<session::SessionState>());
  // The caller gets the same store that the commands reach through SESSION_STORE, so it can look
  // at the sessions after a command has run.
  session::SESSION_STORE().publish(store);
  return store;
}

// OIDC_CACHE as OIDC set-up leaves it: a fresh cache of the configured size and lifespan.
void fresh_oidc_cache(int entries) {
  *oidc::OIDC_CACHE().lock_write_blocking() = std::nullopt;
  // The slot has to be emptied first, because create_oidc_cache keeps a cache that is already
  // there. The guard in the line above is a temporary and is gone by the time this call runs.
  oidc::create_oidc_cache();
  auto slot = oidc::OIDC_CACHE().lock_write_blocking();
  for (int i = 0; i < entries; ++i) (*slot)->insert("state" + std::to_string(i), oidc::OidcLoginState{});
}

void absent_oidc_cache() { *oidc::OIDC_CACHE().lock_write_blocking() = std::nullopt; }

// Fills the caches with known contents; hits and misses add to what earlier tests of this process
// counted, as a reset keeps the counters.
void fill_caches() {
  // Leaves one entry, after one lookup of a key that is there and one of a key that is not.
  japi::saml::IDPCAT_CACHE().lock([](japi::saml::IdpcatCache& c) {
    c.clear();
    c.insert("a.example", nullptr);  // a host without configuration is kept like any other
    c.get("a.example");
    c.get("b.example");
  });
  // Leaves two entries, one of them without a value, after one lookup that finds its key and three
  // that do not. The uneven numbers would show hits and misses being swapped in a report.
  pelmar::INI_CACHE().lock([](pelmar::IniCache& c) {
    c.clear();
    c.insert("A", std::string("1"));
    c.insert("B", std::nullopt);
    c.get("A");
    for (const char* k : {"X", "Y", "Z"}) c.get(k);
  });
  pelmar::LTPA_LOOKUP_CACHE().lock([](pelmar::LtpaLookupCache& c) { c.clear(); });
  {
    auto c = pelmar::PERSON_LOOKUP_CACHE().lock_write_blocking();
    c->clear();
    for (const char* k : {"a", "b", "c"}) c->insert(k, pelmar::Person{k, "CN=Mail/O=Example"});
  }
  {
    auto c = pelmar::SERVER_LOOKUP_CACHE().lock_write_blocking();
    c->clear();
    // The length of 21 counts the 20 visible characters and the zero byte after them. Without it
    // the string would end before the zero, and the lookup below has to use the same 21 bytes to
    // find the entry.
    c->insert(std::string("CN=Server1/O=Example\0", 21), "server1.example");
    c->get(std::string("CN=Server1/O=Example\0", 21));
  }
  // std::monostate has a single value, so this cache has one possible key. No report names the
  // cache, so its size has to be checked separately.
  pelmar::SERVER_DOC_CACHE().lock([](pelmar::ServerDocCache& c) { c.insert(std::monostate{}, true); });
}

class CacheCommands : public ::testing::Test {
 protected:
  void SetUp() override { test::platform_data_dir(); }  // the caches read the data directory's configuration
  // The store is published for the whole process, so it is withdrawn here to keep a later test
  // from finding it.
  void TearDown() override { session::SESSION_STORE().publish(nullptr); }
};

TEST_F(CacheCommands, ReportOfAllCachesAndResetOfAll) {
  auto store = publish_store(1);
  fresh_oidc_cache(2);
  fill_caches();
  cache::CacheStats figures[5];
  // The first five names are the uniform caches: idpcat, ini, ltpa-lookup, person-lookup and
  // server-lookup, at indexes 0 to 4. The figures are taken before the first command so that
  // counts left by earlier tests are already in them.
  for (int i = 0; i < 5; ++i) figures[i] = stats_of(ALL_CACHE_NAMES[i]);
  EXPECT_EQ(figures[0].capacity, 20u);
  EXPECT_EQ(figures[1].size, 2u);
  EXPECT_EQ(figures[3].capacity, 1000u);
  EXPECT_EQ(figures[4].capacity, 100u);

  // Builds the expected report of all seven caches. With emptied set only the sizes change to 0,
  // so comparing it after a reset also proves that capacities, hits and misses were kept.
  auto full_report = [&](bool emptied) {
    Lines lines;
    for (int i = 0; i < 5; ++i) {
      cache::CacheStats s = figures[i];
      if (emptied) s.size = 0;
      for (auto& l : five_lines(cache_name_text(ALL_CACHE_NAMES[i]), s)) lines.push_back(l);
    }
    for (std::string l : {"Name: session", "  capacity: 10000", emptied ? "  size: 0" : "  size: 1",
                          "  max age: 86400 seconds", "Name: oidc", "  capacity: 10000",
                          emptied ? "  size: 0" : "  size: 2"})
      lines.push_back(l);
    return lines;
  };

  // A tail starts at the current end of the log and reads up to the end at the time lines() is
  // called. It must therefore be made before its command and read before the next one.
  test::ConsoleTail show;
  answer_message("cache show");
  const Lines before = full_report(false);
  // Five caches of five lines make 25, and the four session lines and three oidc lines bring the
  // report to 32. The ini block therefore starts at index 5.
  ASSERT_EQ(before.size(), 32u);
  EXPECT_EQ(show.lines(), before);
  EXPECT_EQ(before[5], "Name: ini");
  EXPECT_EQ(before[6], "  capacity: 20");
  EXPECT_EQ(before[7], "  size: 2");

  test::ConsoleTail one;
  answer_message("c s server-lookup");
  EXPECT_EQ(one.lines(), five_lines("server-lookup", figures[4]));

  test::ConsoleTail reset;
  answer_message("cache reset");
  EXPECT_EQ(reset.lines(), (Lines{"idpcat cache cleared.", "ini cache cleared.", "ltpa-lookup cache cleared.",
                                  "person-lookup cache cleared.", "server-lookup cache cleared.",
                                  "session cache cleared.", "oidc cache cleared."}));
  // The server-document cache is emptied by the same reset although no line of the answer mentions
  // it.
  EXPECT_EQ(pelmar::SERVER_DOC_CACHE().lock([](pelmar::ServerDocCache& c) { return c.size(); }), 0u);

  // Emptied, with capacity, lifespan and counters as they were.
  test::ConsoleTail after;
  // Called directly, without a command line; no name means all caches, as with "cache show".
  show_cache_stats(std::nullopt);
  EXPECT_EQ(after.lines(), full_report(true));
}

TEST_F(CacheCommands, ResetOfOneCacheLeavesTheOthers) {
  auto store = publish_store(2);
  fresh_oidc_cache(1);
  fill_caches();
  test::ConsoleTail tail;
  answer_message("cache reset session");
  EXPECT_EQ(tail.lines(), Lines{"session cache cleared."});
  EXPECT_EQ(store->read()->size(), 0u);
  EXPECT_EQ(store->read()->capacity(), 10000u);
  // The ini cache still has the two entries from fill_caches and the oidc cache its one, so the
  // named reset went no further than the session store.
  EXPECT_EQ(stats_of(CacheName::Ini).size, 2u);
  EXPECT_EQ(oidc::OIDC_CACHE().lock_write_blocking()->value().size(), 1u);
}

TEST_F(CacheCommands, CachesThatAreNotThereAreReportedAsErrors) {
  // The session store is there but empty, while the OIDC slot holds no cache, so only oidc can
  // fail in the first two blocks.
  publish_store(0);
  absent_oidc_cache();
  test::LogCapture log;
  {
    test::ConsoleTail tail;
    answer_message("cache show oidc");
    answer_message("cache reset oidc");
    // The failures go to the log and leave the console without a line.
    EXPECT_TRUE(tail.lines().empty());
    EXPECT_TRUE(log.has("ERROR tovek::console: Error reading cache 'oidc'."));
    EXPECT_TRUE(log.has("ERROR tovek::console: Error clearing cache 'oidc'."));
  }
  {
    // The other caches still answer.
    test::ConsoleTail tail;
    answer_message("cache reset");
    // One line for each of the seven caches, less oidc. The report below likewise loses the three
    // oidc lines: 32 - 3 = 29.
    EXPECT_EQ(tail.lines().size(), 6u);
    EXPECT_EQ(tail.lines().back(), "session cache cleared.");
    test::ConsoleTail report;
    answer_message("cache show");
    EXPECT_EQ(report.lines().size(), 29u);
  }
  session::SESSION_STORE().publish(nullptr);
  {
    test::ConsoleTail tail;
    answer_message("cache show session");
    answer_message("cache reset session");
    EXPECT_TRUE(tail.lines().empty());
    EXPECT_TRUE(log.has("ERROR tovek::console: Error reading cache 'session': the session store has not been published"));
    EXPECT_TRUE(log.has("ERROR tovek::console: Error clearing cache 'session': the session store has not been published"));
  }
}

TEST(OidcCache, CreatedWithTheConfiguredFiguresAndKeptOnceThere) {
  test::platform_data_dir();
  fresh_oidc_cache(1);
  {
    // The guard is confined to this block because the slot is locked again further down; holding
    // it until then would block the test on its own lock.
    auto slot = oidc::OIDC_CACHE().lock_write_blocking();
    ASSERT_TRUE(*slot);
    EXPECT_EQ((*slot)->capacity(), 10000u);
    EXPECT_EQ((*slot)->lifespan(), std::chrono::seconds(600));
  }
  oidc::create_oidc_cache();  // OIDC set up again: the pending logins stay
  EXPECT_EQ(oidc::OIDC_CACHE().lock_write_blocking()->value().size(), 1u);
}

// Two console threads (one per listener) reset and show every cache while coroutines and a
// blocking thread keep using the caches: every command finishes, and nobody waits forever.
TEST_F(CacheCommands, ConsoleThreadsAndCacheUsersGoOnTogether) {
  namespace asio = boost::asio;
  auto store = publish_store(0);
  fresh_oidc_cache(0);
  std::atomic<bool> stop{false};
  asio::io_context io;
  // The coroutines reach stop and store through this closure object, not through copies, so it has
  // to outlive them; it does, as the futures are waited for before the test returns. Each guard
  // has a block of its own, so a coroutine holds one lock at a time.
  auto user = [&](int id) -> asio::awaitable<void> {
    for (int i = 0; !stop; ++i) {
      const std::string key = std::to_string(id) + ":" + std::to_string(i % 50);
      {
        auto c = co_await pelmar::SERVER_LOOKUP_CACHE().write();
        // Four users with 50 keys each give 200 keys, twice the 100 entries this cache has room
        // for.
        if (!c->get(key)) c->insert(key, "host");
      }
      {
        auto c = co_await pelmar::PERSON_LOOKUP_CACHE().write();
        c->insert(key, pelmar::Person{key, ""});
      }
      {
        auto s = store->write();
        s->insert(uuid(static_cast<uint8_t>(i)), std::make_shared<session::SessionState>());
      }
      {
        auto slot = co_await oidc::OIDC_CACHE().write();
        if (*slot) (*slot)->insert(key, oidc::OidcLoginState{});
      }
      // Going back through the executor after each round gives up the worker thread, so four
      // coroutines can take turns on two threads.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  std::vector<std::future<void>> users;
  for (int id = 0; id < 4; ++id)
    users.push_back(asio::co_spawn(io, user(id), asio::use_future));
  std::vector<std::thread> workers;
  // The coroutines are spawned before these threads start. Otherwise run() could find no work and
  // return at once.
  for (int w = 0; w < 2; ++w) workers.emplace_back([&] { io.run(); });
  std::thread blocking([&] {
    for (int i = 0; !stop; ++i) {
      // Thirty keys are more than the ini cache's capacity of 20, so inserts go on after it is
      // full.
      pelmar::INI_CACHE().lock([&](pelmar::IniCache& c) { c.insert(std::to_string(i % 30), std::nullopt); });
      japi::saml::IDPCAT_CACHE().lock([&](japi::saml::IdpcatCache& c) { c.get(std::to_string(i % 30)); });
    }
  });

  auto console = [](const char* first, const char* second) {
    for (int i = 0; i < 30; ++i) {
      answer_message(first);
      answer_message(second);
    }
  };
  auto one = std::async(std::launch::async, console, "cache reset", "cache show");
  // The two threads take different commands, so a reset of everything, a report and a reset of
  // person-lookup overlap in changing order over 30 rounds.
  auto two = std::async(std::launch::async, console, "cache show", "c r person-lookup");
  // The time limit turns commands that wait for each other into a failed expectation.
  EXPECT_EQ(one.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(two.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The order matters: stop ends the loops, get() waits for each coroutine and rethrows what it
  // threw, and only then does run() go out of work so that the workers can be joined.
  stop = true;
  for (auto& u : users) u.get();
  for (auto& w : workers) w.join();
  blocking.join();
}

// A poisoned lock stays poisoned for the life of the process, so this runs in a child process of
// its own, which reports what it saw on standard error and its verdict as its exit status.
[[noreturn]] void reset_with_poisoned_locks() {
  test::platform_data_dir();
  publish_store(1);
  fresh_oidc_cache(0);
  fill_caches();
  // An exception leaving the callback is what poisons the lock. It is caught here so that the
  // child can go on and see how the commands behave afterwards.
  auto poison = [](auto& locked) {
    try {
      locked.with([](auto&, bool) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
  };
  poison(pelmar::INI_CACHE());
  // Resetting person-lookup also empties the server-document cache, so poisoning this lock makes
  // that reset fail although the person-lookup lock itself is sound.
  poison(pelmar::SERVER_DOC_CACHE());

  std::string problems;
  // Collects problems instead of stopping at the first, so that one run of the child reports them
  // all.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  test::LogCapture log;
  test::ConsoleTail tail;
  answer_message("cache reset");
  const Lines lines = tail.lines();
  // Two of the seven lines are missing, ini and person-lookup, and the caches after them are still
  // cleared.
  expect(lines == Lines{"idpcat cache cleared.", "ltpa-lookup cache cleared.", "server-lookup cache cleared.",
                        "session cache cleared.", "oidc cache cleared."},
         "cleared lines: " + std::to_string(lines.size()));
  const std::string why = "the lock was poisoned: a holder failed while holding it";
  for (std::string name : {"ini", "person-lookup"}) {
    // The ERROR line names only the cache; the reason is added in the DEBUG line.
    expect(log.has("ERROR tovek::console: Error clearing cache '" + name + "'."), "no ERROR for " + name);
    expect(log.has("DEBUG tovek::console: Error clearing cache '" + name + "': " + why), "no DEBUG for " + name);
  }
  // The person-lookup cache is emptied before the server-document cache's lock is found poisoned;
  // the ini cache and the server-document cache are left as they were.
  expect(stats_of(CacheName::PersonLookup).size == 0, "person-lookup not emptied");
  expect(pelmar::SERVER_DOC_CACHE().lock([](pelmar::ServerDocCache& c) { return c.size(); }) == 1,
         "server-document cache changed");
  expect(pelmar::INI_CACHE().lock([](pelmar::IniCache& c) { return c.size(); }) == 2, "ini cache changed");

  test::ConsoleTail report;
  answer_message("cache show ini");
  expect(report.lines().empty(), "a report of the poisoned ini cache was written");
  expect(log.has("ERROR tovek::console: Error reading cache 'ini'."), "no ERROR for reading ini");
  expect(log.has("DEBUG tovek::console: Error reading cache 'ini': " + why), "no DEBUG for reading ini");

  std::fputs(problems.c_str(), stderr);
  // _Exit ends the child without running destructors or exit handlers. The text above is not lost,
  // as standard error is not buffered.
  std::_Exit(problems.empty() ? 0 : 1);
}

TEST(CacheCommandsDeathTest, PoisonedLocksAreReportedAndTheOtherCachesStillReset) {
  // In this style the child starts the test program afresh and runs up to the death test, instead
  // of going on from a fork of a process that may have had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reset_with_poisoned_locks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovek::console
