#pragma once
// Handle: the one owner of a platform handle. The platform's handles are plain numbers that must
// be given back exactly once; every handle class of the platform layer keeps its handle in one of
// these instead of writing the move and release steps again.

#include <utility>

namespace tovek::japi {

// Owns one handle of type T (T{} is "none") and gives it back with `Release` once: when dropped,
// reset or assigned over. A moved-from owner holds none.
template <class T, auto Release>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T value) noexcept : value_(value) {}
  Handle(Handle&& other) noexcept : value_(other.take()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.take();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != T{}; }
  // The handle, leaving none behind: whoever takes it gives it back.
  T take() noexcept { return std::exchange(value_, T{}); }
  // Gives the handle back now; nothing happens when there is none.
  void reset() noexcept {
    if (value_ != T{}) Release(take());
  }

 private:
  T value_{};
};

}  // namespace tovek::japi
