#pragma once
// The session settings: the attributes of the "session" cookie and the bounds of the session
// store, read once at start-up and shared read-only from then on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tovek::http::session {

enum class SameSite { Strict, Lax, None };

// The attribute value as the cookie carries it: "Strict", "Lax", "None".
std::string_view same_site_text(SameSite s);

// The store's capacity when session_cache_size is absent, ill-typed or out of range.
inline constexpr uint64_t DEFAULT_SESSION_CACHE_SIZE = 10000;
// The largest session_cache_size taken. Far beyond any real number of concurrent sessions, it stops
// a mistyped or negative value (read as 64-bit unsigned) from sizing the store.
inline constexpr uint64_t MAX_SESSION_CACHE_SIZE = 10'000'000;
// A stored session's lifespan when session:maxAge is absent: one day.
inline constexpr std::chrono::seconds DEFAULT_SESSION_LIFESPAN{86400};

struct SessionConfig {
  std::optional<int64_t> max_age;  // seconds
  std::optional<int64_t> expires;  // Unix time, seconds
  std::string path = "/";
  uint64_t cache_size = DEFAULT_SESSION_CACHE_SIZE;
  bool http_only = true;
  bool secure = true;
  SameSite same_site = SameSite::None;
};

// Reads the settings from `store`. A missing or ill-typed value gives the field's default without a
// message; a session_cache_size outside 1..MAX_SESSION_CACHE_SIZE gives the default with the warning
// "Could not read session_cache_size from config, using default.", and a negative session:maxAge
// none (the default lifespan) with a warning of its own. Start-up reads the settings
// before logging is set up, so it passes `deferred_warnings` to collect the warning texts and logs
// them once it can; without it they are logged at once.
SessionConfig read_session_config(const config::ConfigStore& store,
                                  std::vector<std::string>* deferred_warnings = nullptr);

// How long a stored session lives: max_age when set, else one day. A negative max_age (the reader
// never gives one) is taken as 0, as a browser treats the cookie's Max-Age.
std::chrono::seconds session_lifespan(const SessionConfig& config);

}  // namespace tovek::http::session
