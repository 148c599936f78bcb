// SizeCache: the least recently used entry goes first, lookups count and promote, clear keeps the
// counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cache/size_cache.hpp"

namespace tovek::cache {
namespace {

TEST(SizeCache, EvictsLeastRecentlyUsedAndLookupsPromote) {
  SizeCache<int, std::string> c(3);
  c.insert(1, "one");
  c.insert(2, "two");
  c.insert(3, "three");
  ASSERT_NE(c.get(1), nullptr);  // recency now 1, 3, 2
  c.insert(4, "four");           // drops 2: 4, 1, 3
  c.insert(3, "THREE");          // replaces and promotes: 3, 4, 1
  c.insert(5, "five");           // drops 1: 5, 3, 4
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.get(2), nullptr);
  EXPECT_EQ(c.get(1), nullptr);
  ASSERT_NE(c.get(3), nullptr);
  EXPECT_EQ(*c.get(3), "THREE");
  EXPECT_EQ(*c.get(4), "four");
  EXPECT_EQ(*c.get(5), "five");
  EXPECT_EQ(c.hits(), 5u);
  EXPECT_EQ(c.misses(), 2u);
}

// An evicted or removed value must be released at once: a session's state dies with its entry.
TEST(SizeCache, EvictionAndRemovalReleaseTheValue) {
  SizeCache<int, std::shared_ptr<int>> c(2);
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  c.insert(1, std::move(first));
  c.insert(2, std::make_shared<int>(2));
  c.insert(3, std::make_shared<int>(3));
  EXPECT_TRUE(watch.expired());

  auto removed = c.remove(2);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(**removed, 2);
  EXPECT_FALSE(c.remove(2).has_value());
  EXPECT_EQ(c.size(), 1u);
  c.insert(4, std::make_shared<int>(4));  // room again: 3 stays
  ASSERT_NE(c.get(3), nullptr);
  EXPECT_EQ(c.size(), 2u);
}

TEST(SizeCache, ClearEmptiesButKeepsCountersAndCapacity) {
  SizeCache<std::string, int> c(4);
  c.insert("a", 1);
  c.get("a");
  c.get("b");
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.capacity(), 4u);
  EXPECT_EQ(c.hits(), 1u);
  EXPECT_EQ(c.misses(), 1u);
  EXPECT_EQ(c.get("a"), nullptr);
  c.insert("a", 2);  // usable after a clear
  ASSERT_NE(c.get("a"), nullptr);
  EXPECT_EQ(*c.get("a"), 2);
}

// Capacity 0 cannot hold anything and is taken as 1; an absurd capacity must not reserve memory
// for itself up front.
TEST(SizeCache, DegenerateCapacities) {
  SizeCache<int, int> zero(0);
  EXPECT_EQ(zero.capacity(), 1u);
  zero.insert(1, 1);
  zero.insert(2, 2);
  EXPECT_EQ(zero.size(), 1u);
  EXPECT_NE(zero.get(2), nullptr);

  SizeCache<int, int> huge(std::numeric_limits<std::size_t>::max());
  for (int i = 0; i < 1000; ++i) huge.insert(i, i);
  EXPECT_EQ(huge.size(), 1000u);
  EXPECT_NE(huge.get(0), nullptr);
}

// Random operations against a plain list kept in recency order: catches broken links in the
// intrusive list that the hand-written cases might not reach (head, tail, single entry).
TEST(SizeCache, AgreesWithASimpleModel) {
  constexpr std::size_t kCapacity = 5;
  SizeCache<int, int> c(kCapacity);
  std::vector<std::pair<int, int>> model;  // front = most recently used
  std::mt19937 rng(12345);
  auto find = [&](int k) {
    return std::find_if(model.begin(), model.end(), [k](auto& e) { return e.first == k; });
  };
  uint64_t hits = 0, misses = 0;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(rng() % 9);
    switch (rng() % 4) {
      case 0: {
        const int* got = c.get(key);
        auto it = find(key);
        ASSERT_EQ(got != nullptr, it != model.end()) << "step " << step;
        if (it != model.end()) {
          ++hits;
          ASSERT_EQ(*got, it->second);
          std::rotate(model.begin(), it, it + 1);
        } else {
          ++misses;
        }
        break;
      }
      case 1: {
        auto removed = c.remove(key);
        auto it = find(key);
        ASSERT_EQ(removed.has_value(), it != model.end()) << "step " << step;
        if (it != model.end()) {
          ASSERT_EQ(*removed, it->second);
          model.erase(it);
        }
        break;
      }
      default: {
        c.insert(key, step);
        auto it = find(key);
        if (it != model.end()) model.erase(it);
        else if (model.size() == kCapacity) model.pop_back();
        model.insert(model.begin(), {key, step});
        break;
      }
    }
    ASSERT_EQ(c.size(), model.size());
  }
  EXPECT_EQ(c.hits(), hits);
  EXPECT_EQ(c.misses(), misses);
}

}  // namespace
}  // namespace tovek::cache
