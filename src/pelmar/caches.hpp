#pragma once
// The platform layer's process-wide lookup caches behind blocking locks, each created on first use
// with its configured capacity (and lifespan). The two caches behind asynchronous locks are in
// pelmar/async_caches.hpp.
//
// Rule for every user: look up under the lock, unlock, ask the platform, lock again and store.
// No lock is ever held across a platform call or a co_await.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cache/size_cache.hpp"
#include "cache/size_timed_cache.hpp"
#include "cache/blocking_locked.hpp"
#include "cache/console_cache.hpp"
#include "config/config.hpp"

namespace tovek::pelmar {

using cache::BlockingLocked;

inline constexpr std::string_view LOG_TARGET = "tovek::pelmar";

// The configured integer at `key`, else `fallback` with the WARN line "Could not read <key> from
// config, using default." under `target`, the log target of the cache's own module. A capacity
// below 1 cannot hold anything and is taken as the default too; a negative lifespan likewise.
int64_t read_cache_setting(std::string_view target, const config::ConfigStore& store, std::string_view key,
                           int64_t fallback, int64_t minimum);
// The same on the process-wide configuration.
int64_t read_cache_setting(std::string_view target, std::string_view key, int64_t fallback, int64_t minimum);

// Setting name (exactly as the caller wrote it) -> its value, or none when the platform has none.
using IniCache = cache::SizeCache<std::string, std::optional<std::string>>;
// LTPA cookie name -> the LTPA configurations found for it. The configurations are the LTPA
// reader's own type; the cache only keeps them.
struct LtpaConfigs;
using LtpaLookupCache = cache::SizeCache<std::string, std::shared_ptr<const LtpaConfigs>>;
// One entry: whether logins must use fewer name variations.
using ServerDocCache = cache::SizeTimedCache<std::monostate, bool>;
// One entry, kept for the life of the process: this server's abbreviated name.
using ServerNameCache = std::optional<std::string>;

BlockingLocked<IniCache>& INI_CACHE();
BlockingLocked<LtpaLookupCache>& LTPA_LOOKUP_CACHE();
BlockingLocked<ServerDocCache>& SERVER_DOC_CACHE();
BlockingLocked<ServerNameCache>& SERVER_NAME_CACHE();

// The console caches of the platform layer: "ini", "ltpa-lookup", "person-lookup" (whose reset
// also empties the server-document cache) and "server-lookup". Null for any other name. Each
// cache is created on first use.
cache::ConsoleCache* platform_console_cache(std::string_view name);

}  // namespace tovek::pelmar
