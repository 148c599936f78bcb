#pragma once
// SizeCache: at most `capacity` entries; inserting into a full cache drops the least recently used
// entry, and a successful lookup makes an entry the most recently used. Lookups are counted as hits
// and misses for the console's cache report.
//
// The cache does not lock itself. Each owner puts it behind the lock that suits its callers (a
// std::mutex, or rt::AsyncRwLocked for caches used from coroutines); even get() needs exclusive
// access, because it reorders entries and counts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "cache/lru_index.hpp"

namespace tovek::cache {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class SizeCache {
 public:
  explicit SizeCache(std::size_t capacity) : index_(capacity) {}

  // The value of `key`, made the most recently used, or null. The pointer stays valid until the
  // next change of the cache.
  V* get(const K& key) {
    auto* e = index_.find(key);
    if (!e) {
      ++misses_;
      return nullptr;
    }
    ++hits_;
    index_.touch(e);
    return &Index::value(e);
  }

  // Stores `value` under `key` (replacing an existing value) as the most recently used entry.
  V& insert(K key, V value) { return Index::value(index_.insert(std::move(key), std::move(value))); }

  // Takes the entry of `key` out of the cache.
  std::optional<V> remove(const K& key) {
    auto* e = index_.find(key);
    if (!e) return std::nullopt;
    return index_.erase(e);
  }

  // Empties the cache. The counters are kept: after a reset the console still shows how the cache
  // has fared since the task started.
  void clear() { index_.clear(); }

  std::size_t capacity() const { return index_.capacity(); }
  std::size_t size() const { return index_.size(); }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  using Index = detail::LruIndex<K, V, Hash, KeyEqual>;
  Index index_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace tovek::cache
