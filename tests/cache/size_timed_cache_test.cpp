// SizeTimedCache: age from insertion, never renewed; lazy expiry on lookup; remove hands back only
// live entries. Time is moved by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cache/size_timed_cache.hpp"

namespace tovek::cache {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;

  std::shared_ptr<duration> now_ = std::make_shared<duration>(0);
  time_point now() const { return time_point(*now_); }
  void advance(duration d) const { *now_ += d; }
};

using Cache = SizeTimedCache<std::string, int, ManualClock>;

TEST(SizeTimedCache, LookupsDoNotRenewAndExpiredEntriesGoOnLookup) {
  ManualClock clock;
  Cache c(10, 10s, clock);
  c.insert("a", 1);
  c.insert("b", 2);
  clock.advance(5s);
  ASSERT_NE(c.get("a"), nullptr);  // a hit at half its life renews nothing
  clock.advance(4999ms);
  ASSERT_NE(c.get("a"), nullptr);
  EXPECT_EQ(c.hits(), 2u);

  clock.advance(1ms);  // both are exactly 10 s old: the lifespan is reached
  EXPECT_EQ(c.size(), 2u);  // expiry is lazy: still counted until met
  EXPECT_EQ(c.get("a"), nullptr);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.misses(), 1u);
  EXPECT_EQ(c.get("a"), nullptr);  // gone now, another miss
  EXPECT_EQ(c.misses(), 2u);
}

TEST(SizeTimedCache, ReinsertingRestartsTheAge) {
  ManualClock clock;
  Cache c(10, 10s, clock);
  c.insert("a", 1);
  clock.advance(8s);
  c.insert("a", 2);
  clock.advance(8s);
  ASSERT_NE(c.get("a"), nullptr);
  EXPECT_EQ(*c.get("a"), 2);
}

TEST(SizeTimedCache, RemoveHandsBackOnlyLiveEntries) {
  ManualClock clock;
  Cache c(10, 10s, clock);
  c.insert("old", 1);
  clock.advance(6s);
  c.insert("young", 2);
  clock.advance(4s);
  EXPECT_FALSE(c.remove("old").has_value());
  EXPECT_EQ(c.remove("young"), 2);
  EXPECT_EQ(c.size(), 0u);  // the expired one was taken out all the same
  EXPECT_FALSE(c.remove("young").has_value());
  EXPECT_EQ(c.hits() + c.misses(), 0u);  // removal is not a lookup
}

// A lifespan of 0 (session:maxAge 0) makes every entry expired at its first lookup, even at the
// instant of insertion; a negative one is taken as 0.
TEST(SizeTimedCache, ZeroAndNegativeLifespans) {
  for (auto lifespan : {0s, -5s}) {
    ManualClock clock;
    Cache c(10, lifespan, clock);
    EXPECT_EQ(c.lifespan(), 0s);
    c.insert("a", 1);
    EXPECT_EQ(c.get("a"), nullptr);
    c.insert("b", 2);
    EXPECT_FALSE(c.remove("b").has_value());
  }
}

TEST(SizeTimedCache, HugeLifespanDoesNotOverflow) {
  ManualClock clock;
  Cache c(10, std::chrono::seconds::max(), clock);
  c.insert("a", 1);
  clock.advance(std::chrono::hours(24 * 365 * 1000));
  EXPECT_NE(c.get("a"), nullptr);
}

// Expired entries still occupy room until met; a full cache drops the least recently used entry,
// expired or not, and a hit protects an entry from eviction.
TEST(SizeTimedCache, EvictsLeastRecentlyUsedAndClearKeepsCounters) {
  ManualClock clock;
  Cache c(2, 10s, clock);
  c.insert("a", 1);
  c.insert("b", 2);
  ASSERT_NE(c.get("a"), nullptr);
  c.insert("c", 3);  // drops b
  EXPECT_EQ(c.get("b"), nullptr);
  EXPECT_NE(c.get("a"), nullptr);
  EXPECT_NE(c.get("c"), nullptr);

  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.capacity(), 2u);
  EXPECT_EQ(c.lifespan(), 10s);
  EXPECT_EQ(c.hits(), 3u);
  EXPECT_EQ(c.misses(), 1u);
}

TEST(SizeTimedCache, WorksWithTheSteadyClock) {
  SizeTimedCache<int, int> c(1, 60s);
  c.insert(1, 1);
  ASSERT_NE(c.get(1), nullptr);
  EXPECT_EQ(*c.get(1), 1);
}

}  // namespace
}  // namespace tovek::cache
