#pragma once
// SizeTimedCache: a SizeCache whose entries also have a lifespan. An entry's age counts from its
// insertion and nothing renews it, lookups included: a session or a person lookup must end a fixed
// time after it was made, however busy it is. An entry whose age has reached the lifespan is
// absent; it is removed when a lookup meets it (until then it still counts in size(), so the
// console shows what the cache really holds).
//
// The clock is a parameter so that tests can move time by hand; anything with a now() whose
// time_point subtracts to a std::chrono duration will do. Like SizeCache, the cache does not lock
// itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "cache/lru_index.hpp"

namespace tovek::cache {

template <class K, class V, class Clock = std::chrono::steady_clock, class Hash = std::hash<K>,
          class KeyEqual = std::equal_to<K>>
class SizeTimedCache {
 public:
  using time_point = decltype(std::declval<const Clock&>().now());

  // A negative lifespan is taken as 0: every entry is then expired at its first lookup.
  SizeTimedCache(std::size_t capacity, std::chrono::seconds lifespan, Clock clock = Clock{})
      : index_(capacity),
        lifespan_(lifespan < std::chrono::seconds::zero() ? std::chrono::seconds::zero() : lifespan),
        clock_(std::move(clock)) {}

  // The value of `key` while it is younger than the lifespan, made the most recently used; null
  // when there is none. An expired entry is removed and counts as a miss.
  V* get(const K& key) {
    auto* e = index_.find(key);
    if (e && expired(Index::value(e).inserted)) {
      index_.erase(e);
      e = nullptr;
    }
    if (!e) {
      ++misses_;
      return nullptr;
    }
    ++hits_;
    index_.touch(e);
    return &Index::value(e).value;
  }

  // Stores `value` under `key` as the most recently used entry; its age starts now, also when it
  // replaces an existing value.
  V& insert(K key, V value) {
    return Index::value(index_.insert(std::move(key), Stamped{std::move(value), clock_.now()})).value;
  }

  // Takes the entry of `key` out of the cache; hands it back only when it was still within its
  // lifespan, as an expired entry no longer stands for anything.
  std::optional<V> remove(const K& key) {
    auto* e = index_.find(key);
    if (!e) return std::nullopt;
    Stamped s = index_.erase(e);
    if (expired(s.inserted)) return std::nullopt;
    return std::optional<V>(std::move(s.value));
  }

  // Empties the cache; capacity, lifespan and the counters stay.
  void clear() { index_.clear(); }

  std::size_t capacity() const { return index_.capacity(); }
  std::size_t size() const { return index_.size(); }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }
  std::chrono::seconds lifespan() const { return lifespan_; }

 private:
  struct Stamped {
    V value;
    time_point inserted;
  };
  using Index = detail::LruIndex<K, Stamped, Hash, KeyEqual>;

  // The age is compared in whole seconds, which cannot overflow however long the lifespan is
  // (a lifespan of many centuries in nanoseconds would). A clock that went backwards gives age 0.
  bool expired(time_point inserted) const {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - inserted);
    if (age < std::chrono::seconds::zero()) age = std::chrono::seconds::zero();
    return age >= lifespan_;
  }

  Index index_;
  std::chrono::seconds lifespan_;
  Clock clock_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace tovek::cache
