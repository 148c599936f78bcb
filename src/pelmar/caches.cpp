/*
 * Holds the process-wide lookup caches as function-local statics and adapts four of them to the
 * console's show and reset. The first call of an accessor builds its cache; where a capacity or
 * lifespan is configurable, it comes from read_cache_setting, with the constants here as fallback.
 * These limits are therefore fixed at first use, and a later configuration change does not resize
 * a cache. The console adapters reach the caches through the same accessors, so they act on the
 * very instances that lookups use.
 */
#include "pelmar/caches.hpp"

#include "cache/blocking_console_cache.hpp"
#include "log/log.hpp"
#include "pelmar/async_caches.hpp"

namespace tovek::pelmar {
namespace {

constexpr int64_t INI_SIZE = 20;
constexpr int64_t LTPA_LOOKUP_SIZE = 20;
constexpr int64_t SERVER_LOOKUP_SIZE = 100;
constexpr int64_t PERSON_LOOKUP_SIZE = 1000;
constexpr int64_t PERSON_LOOKUP_LIFESPAN = 129600;  // seconds: 36 hours

// The minimum of 1 rules out zero and negative values, so the cast to the unsigned size_t cannot
// wrap to a huge capacity.
std::size_t capacity_setting(std::string_view key, int64_t fallback) {
  return static_cast<std::size_t>(read_cache_setting(LOG_TARGET, key, fallback, 1));
}
// Shared by the server-document and person caches, so one setting ages both. The minimum is 0, so
// a configured 0 is passed on as it stands.
std::chrono::seconds lifespan_setting() {
  return std::chrono::seconds(
      read_cache_setting(LOG_TARGET, "cache:person_lookup:lifespan", PERSON_LOOKUP_LIFESPAN, 0));
}

using cache::BlockingConsoleCache;
using cache::CacheFailure;
using cache::CacheStats;
using cache::ConsoleCache;
using cache::stats_of;

// "person-lookup": the person cache; its reset also empties the server-document cache, which
// decides how strictly those persons were matched. The two locks are never held together.
class PersonConsoleCache final : public ConsoleCache {
 public:
  std::string_view name() const override { return "person-lookup"; }
  Expected<void, CacheFailure> show(const std::function<void(const CacheStats&)>& report) override {
    // The guard lives until the return, so the figures are taken and reported under one hold of
    // the lock.
    auto guard = PERSON_LOOKUP_CACHE().lock_write_blocking();
    report(stats_of(*guard));
    return {};
  }
  Expected<void, CacheFailure> reset(const std::function<void()>& cleared) override {
    {
      auto guard = PERSON_LOOKUP_CACHE().lock_write_blocking();
      guard->clear();
    }
    return SERVER_DOC_CACHE().with([&](ServerDocCache& c, bool poisoned) -> Expected<void, CacheFailure> {
      if (poisoned) return make_unexpected(cache::poisoned_lock());
      c.clear();
      // Runs with the server-document lock still held, after both caches have been emptied.
      cleared();
      return {};
    });
  }
};

// "server-lookup": behind the asynchronous lock, taken by a blocking wait (the console runs on a
// blocking-pool thread).
class ServerLookupConsoleCache final : public ConsoleCache {
 public:
  std::string_view name() const override { return "server-lookup"; }
  Expected<void, CacheFailure> show(const std::function<void(const CacheStats&)>& report) override {
    auto guard = SERVER_LOOKUP_CACHE().lock_write_blocking();
    report(stats_of(*guard));
    return {};
  }
  Expected<void, CacheFailure> reset(const std::function<void()>& cleared) override {
    auto guard = SERVER_LOOKUP_CACHE().lock_write_blocking();
    guard->clear();
    // Called before the guard is released, so no lookup can add an entry between the emptying and
    // this report.
    cleared();
    return {};
  }
};

}  // namespace

int64_t read_cache_setting(std::string_view target, const config::ConfigStore& store, std::string_view key,
                           int64_t fallback, int64_t minimum) {
  auto value = config::config_get(store, key);
  // Tests in order for a failed read, an absent key, a value that is not an integer and one below
  // the minimum; all four give the fallback. With minimum 1 and fallback 20, a configured 0
  // answers 20 and a configured 1 answers 1.
  if (value && *value && (*value)->as_int() && *(*value)->as_int() >= minimum)
    return *(*value)->as_int();
  TLOG_WARN(target, "Could not read {} from config, using default.", key);
  return fallback;
}

int64_t read_cache_setting(std::string_view target, std::string_view key, int64_t fallback, int64_t minimum) {
  const auto& store = config::CONFIG();
  // Without a process-wide store, the warning and fallback are the same as for a missing key.
  if (!store) {
    TLOG_WARN(target, "Could not read {} from config, using default.", key);
    return fallback;
  }
  return read_cache_setting(target, *store, key, fallback, minimum);
}

BlockingLocked<IniCache>& INI_CACHE() {
  static BlockingLocked<IniCache> cache(capacity_setting("cache:ini:size", INI_SIZE));
  return cache;
}

BlockingLocked<LtpaLookupCache>& LTPA_LOOKUP_CACHE() {
  static BlockingLocked<LtpaLookupCache> cache(
      capacity_setting("cache:ltpa_lookup:size", LTPA_LOOKUP_SIZE));
  return cache;
}

BlockingLocked<ServerDocCache>& SERVER_DOC_CACHE() {
  // The key type has a single value, so a capacity of one is enough.
  static BlockingLocked<ServerDocCache> cache(std::size_t{1}, lifespan_setting());
  return cache;
}

BlockingLocked<ServerNameCache>& SERVER_NAME_CACHE() {
  static BlockingLocked<ServerNameCache> cache;
  return cache;
}

rt::AsyncRwLocked<ServerLookupCache>& SERVER_LOOKUP_CACHE() {
  static rt::AsyncRwLocked<ServerLookupCache> cache(
      capacity_setting("cache:server_lookup:size", SERVER_LOOKUP_SIZE));
  return cache;
}

rt::AsyncRwLocked<PersonLookupCache>& PERSON_LOOKUP_CACHE() {
  // The size is read before the lifespan, so their warnings come in that order.
  static auto* cache = [] {
    const std::size_t size = capacity_setting("cache:person_lookup:size", PERSON_LOOKUP_SIZE);
    // Allocated and not deleted, so this cache is not torn down with the other statics at process
    // exit.
    return new rt::AsyncRwLocked<PersonLookupCache>(size, lifespan_setting());
  }();
  return *cache;
}

ConsoleCache* platform_console_cache(std::string_view name) {
  // These two take the accessor, not the cache, and the two adapters after them hold no cache
  // either; they call their accessors inside show and reset.
  static BlockingConsoleCache<IniCache> ini("ini", &INI_CACHE);
  static BlockingConsoleCache<LtpaLookupCache> ltpa("ltpa-lookup", &LTPA_LOOKUP_CACHE);
  static PersonConsoleCache person;
  static ServerLookupConsoleCache server;
  if (name == "ini") return &ini;
  if (name == "ltpa-lookup") return &ltpa;
  if (name == "person-lookup") return &person;
  if (name == "server-lookup") return &server;
  return nullptr;
}

}  // namespace tovek::pelmar
