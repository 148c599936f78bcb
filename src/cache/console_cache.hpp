#pragma once
// What the console's "cache show" and "cache reset" need of a cache, the same for every one of
// them: its figures read while its lock is held, and an emptying that keeps capacity, lifespan and
// counters. Each cache's owner implements it behind the cache's own lock, so the console knows no
// cache's type or lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::cache {

struct CacheStats {
  std::size_t capacity = 0;
  std::size_t size = 0;  // entries held now, expired ones included until they are evicted
  uint64_t hits = 0;
  uint64_t misses = 0;
  std::optional<std::chrono::seconds> lifespan;  // size- and age-bounded caches only
};

// Why a cache could not be read or emptied. The console logs ERROR "Error <doing> cache '<name>'."
// followed by the reason on a DEBUG line of its own, or, when `reason_on_error_line`, says the
// reason on the ERROR line itself ("Error <doing> cache '<name>': <reason>"). An empty reason is
// the ERROR line alone.
struct CacheFailure {
  std::string reason;
  bool reason_on_error_line = false;
};

// What a report shows after the line "Name: <name>": capacity, size, hits and misses; capacity,
// size and the lifespan as "max age"; or capacity and size alone.
enum class ReportLines { Counters, MaxAge, Sizes };

class ConsoleCache {
 public:
  virtual ~ConsoleCache() = default;
  // The console's name of the cache ("ini", "person-lookup", ...).
  virtual std::string_view name() const = 0;
  virtual ReportLines report_lines() const { return ReportLines::Counters; }
  // Calls `report` with the figures while the cache's lock is held, so that the lines written
  // from them show one moment. On failure (a blocking lock poisoned by a holder that failed, a
  // cache that does not exist yet) nothing is reported.
  virtual Expected<void, CacheFailure> show(const std::function<void(const CacheStats&)>& report) = 0;
  // Empties the cache (and what goes with it) and then calls `cleared` under the lock. On failure
  // the cache is left as it was and `cleared` is not called.
  virtual Expected<void, CacheFailure> reset(const std::function<void()>& cleared) = 0;
};

// The figures of a cache with the usual counters (capacity, size, hits, misses, and the lifespan of
// a cache that has one).
template <class C>
CacheStats stats_of(const C& cache) {
  CacheStats s{cache.capacity(), cache.size(), cache.hits(), cache.misses(), std::nullopt};
  if constexpr (requires { cache.lifespan(); }) s.lifespan = cache.lifespan();
  return s;
}

// The failure of a blocking lock that a failed holder poisoned.
inline CacheFailure poisoned_lock() { return {"the lock was poisoned: a holder failed while holding it"}; }

}  // namespace tovek::cache
