#pragma once
// The console's view of a cache behind a BlockingLocked: a poisoned lock is reported and leaves
// the cache as it is.

#include <string_view>

#include "cache/blocking_locked.hpp"
#include "cache/console_cache.hpp"

namespace tovek::cache {

template <class C>
class BlockingConsoleCache final : public ConsoleCache {
 public:
  // `cache` gives the process-wide object, which is created on first use.
  BlockingConsoleCache(std::string_view name, BlockingLocked<C>& (*cache)()) : name_(name), cache_(cache) {}
  std::string_view name() const override { return name_; }
  Expected<void, CacheFailure> show(const std::function<void(const CacheStats&)>& report) override {
    return cache_().with([&](C& c, bool poisoned) -> Expected<void, CacheFailure> {
      if (poisoned) return make_unexpected(poisoned_lock());
      report(stats_of(c));
      return {};
    });
  }
  Expected<void, CacheFailure> reset(const std::function<void()>& cleared) override {
    return cache_().with([&](C& c, bool poisoned) -> Expected<void, CacheFailure> {
      if (poisoned) return make_unexpected(poisoned_lock());
      c.clear();
      cleared();
      return {};
    });
  }

 private:
  std::string_view name_;
  BlockingLocked<C>& (*cache_)();
};

}  // namespace tovek::cache
