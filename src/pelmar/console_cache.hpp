#pragma once
// What the console's "cache show" and "cache reset" need of a cache, the same for every one of
// them: its figures read while its lock is held, and an emptying that keeps capacity, lifespan and
// counters. Each cache's owner implements it behind the cache's own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::pelmar {

struct CacheStats {
  std::size_t capacity = 0;
  std::size_t size = 0;  // entries held now, expired ones included until they are evicted
  uint64_t hits = 0;
  uint64_t misses = 0;
  std::optional<std::chrono::seconds> lifespan;  // size- and age-bounded caches only
};

class ConsoleCache {
 public:
  virtual ~ConsoleCache() = default;
  // The console's name of the cache ("ini", "person-lookup", ...).
  virtual std::string_view name() const = 0;
  // Calls `report` with the figures while the cache's lock is held, so that the lines written
  // from them show one moment. Error: the lock's error (a blocking lock poisoned by a holder that
  // failed); nothing is reported then.
  virtual Expected<void, std::string> show(const std::function<void(const CacheStats&)>& report) = 0;
  // Empties the cache (and what goes with it) and then calls `cleared` under the lock. Error: the
  // lock's error; the cache is then left as it was and `cleared` is not called.
  virtual Expected<void, std::string> reset(const std::function<void()>& cleared) = 0;
};

// The console caches of the platform layer: "ini", "ltpa-lookup", "person-lookup" (whose reset
// also empties the server-document cache) and "server-lookup". Null for any other name. Each
// cache is created on first use.
ConsoleCache* platform_console_cache(std::string_view name);

}  // namespace tovek::pelmar
