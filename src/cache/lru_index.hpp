#pragma once
// The hashed index with a recency order that both bounded caches are built on. Each entry lives in
// one node of an unordered_map; the nodes are also threaded on a doubly linked list, most recently
// used first, so that a lookup, a promotion and the eviction of the least recently used entry are
// each O(1) and nothing is ever scanned. Node addresses stay valid across rehashing, which is what
// makes the intrusive links safe. The index does no counting and no locking: its owners do.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

namespace tovek::cache::detail {

// A configured capacity is a bound, not a forecast: reserving buckets for all of it at once would
// let a mistyped "100000000" take gigabytes before the first entry arrives. Up to this many entries
// the index is sized in full at creation and never rehashes while it fills (the default session
// store, 10000, is well inside); beyond it the index grows on demand like any hash map.
inline constexpr std::size_t MAX_RESERVED_ENTRIES = std::size_t{1} << 16;

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class LruIndex {
  struct Node;

 public:
  using Entry = std::pair<const K, Node>;

  // A capacity of 0 would make a cache that cannot hold the entry being inserted; 1 is the least
  // that keeps every insertion meaningful.
  explicit LruIndex(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    map_.reserve(std::min(capacity_, MAX_RESERVED_ENTRIES));
  }

  LruIndex(const LruIndex&) = delete;
  LruIndex& operator=(const LruIndex&) = delete;
  // Moving a map hands its nodes over without relocating them, so the links stay valid.
  LruIndex(LruIndex&& other) noexcept
      : capacity_(other.capacity_),
        map_(std::move(other.map_)),
        head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)) {
    other.map_.clear();
  }
  LruIndex& operator=(LruIndex&& other) noexcept {
    if (this != &other) {
      capacity_ = other.capacity_;
      map_ = std::move(other.map_);
      other.map_.clear();
      head_ = std::exchange(other.head_, nullptr);
      tail_ = std::exchange(other.tail_, nullptr);
    }
    return *this;
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return map_.size(); }

  // The entry of `key`, or null; the recency order is left alone.
  Entry* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &*it;
  }

  static V& value(Entry* e) { return e->second.value; }

  // Makes `e` the most recently used entry.
  void touch(Entry* e) {
    if (e == head_) return;
    unlink(e);
    link_front(e);
  }

  // Stores `value` under `key` as the most recently used entry, replacing the value of an entry
  // that has the key already. When the index is full, the least recently used entry goes first,
  // so the size never exceeds the capacity.
  Entry* insert(K key, V value) {
    if (Entry* e = find(key)) {
      e->second.value = std::move(value);
      touch(e);
      return e;
    }
    if (map_.size() >= capacity_) erase(tail_);
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value));
    Entry* e = &*it;
    link_front(e);
    return e;
  }

  // Removes `e` and hands its value back.
  V erase(Entry* e) {
    unlink(e);
    V out = std::move(e->second.value);
    map_.erase(map_.find(e->first));
    return out;
  }

  // Removes every entry; the reserved buckets stay.
  void clear() {
    map_.clear();
    head_ = tail_ = nullptr;
  }

 private:
  struct Node {
    explicit Node(V v) : value(std::move(v)) {}
    V value;
    Entry* prev = nullptr;  // towards the most recently used
    Entry* next = nullptr;  // towards the least recently used
  };

  void link_front(Entry* e) {
    e->second.prev = nullptr;
    e->second.next = head_;
    if (head_) head_->second.prev = e;
    head_ = e;
    if (!tail_) tail_ = e;
  }

  void unlink(Entry* e) {
    Node& n = e->second;
    if (n.prev) n.prev->second.next = n.next; else head_ = n.next;
    if (n.next) n.next->second.prev = n.prev; else tail_ = n.prev;
    n.prev = n.next = nullptr;
  }

  std::size_t capacity_;
  std::unordered_map<K, Node, Hash, KeyEqual> map_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

}  // namespace tovek::cache::detail
