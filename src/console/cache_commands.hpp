#pragma once
// The operations behind "cache reset" and "cache show": empty a cache, or write its figures to the
// server console. Each cache is taken under its own lock (blocking locks directly, the runtime's
// asynchronous locks by a blocking wait), so both run on a thread that may block: the console's
// blocking-pool thread. No two locks are held at once, and none while a console line is written:
// a report's figures are all read under the lock, as one moment, and written after it. Failures
// are logged (target tovek::console) and never stop the other caches of an "all caches" request.

#include <optional>

#include "console/cache_name.hpp"

namespace tovek::console {

inline constexpr std::string_view LOG_TARGET = "tovek::console";

// Empties the named cache, or all of them in CacheName order; each one emptied writes
// "<name> cache cleared.".
void clear_caches(std::optional<CacheName> which);
// Writes the report of the named cache, or of all of them in CacheName order.
void show_cache_stats(std::optional<CacheName> which);

}  // namespace tovek::console
