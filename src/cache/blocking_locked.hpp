#pragma once
// BlockingLocked<T>: a value behind a std::mutex that remembers when a holder failed (threw) while
// holding it. The lock stays usable; the mark lets the console report the cache instead of
// trusting a value that may have been left half-changed.

#include <mutex>
#include <utility>

namespace tovek::cache {

template <class T>
class BlockingLocked {
 public:
  template <class... Args>
  explicit BlockingLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BlockingLocked(const BlockingLocked&) = delete;
  BlockingLocked& operator=(const BlockingLocked&) = delete;

  // Runs `fn(value, poisoned)` under the lock; a failure inside marks the lock poisoned for good.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(fn)(value_, poisoned_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  // The usual form: `fn(value)` under the lock, whatever the mark says.
  template <class F>
  decltype(auto) lock(F&& fn) {
    return with([&](T& v, bool) -> decltype(auto) { return std::forward<F>(fn)(v); });
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tovek::cache
