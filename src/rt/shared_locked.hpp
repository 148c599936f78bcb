#pragma once
// SharedLocked<T>: a value reachable only through the guards of its std::shared_mutex, many
// readers or one writer. The session store, each session's state and each handle's logged-in flag
// use it: their holders do plain memory work only, never a co_await or a platform call, so a
// waiter blocks for no longer than a few map operations and the release step of a session handle
// (which runs in a destructor) can take the locks directly.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace tovek::rt {

template <class T>
class SharedLocked {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class SharedLocked;
    ReadGuard(std::shared_mutex& m, const T* v) : lock_(m), value_(v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class SharedLocked;
    WriteGuard(std::shared_mutex& m, T* v) : lock_(m), value_(v) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  template <class... Args, class = std::enable_if_t<std::is_constructible_v<T, Args&&...>>>
  explicit SharedLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SharedLocked(const SharedLocked&) = delete;
  SharedLocked& operator=(const SharedLocked&) = delete;

  ReadGuard read() const { return ReadGuard(mutex_, &value_); }
  WriteGuard write() { return WriteGuard(mutex_, &value_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace tovek::rt
