#pragma once
// OIDC_CACHE: the pending OpenID Connect logins, from the login route that sends the browser to
// the provider to the callback that finishes the login, keyed by the value of the browser's
// "oidc_session_id" cookie. The slot is created on first use holding a cache with the capacity
// cache:oidc:size (default 10000) and the lifespan cache:oidc:lifespan in seconds (default 600).
// Code that finds the slot empty treats that as an error.
//
// Includes Asio (through the lock): only for the .cpp files of the OIDC login and the console.

#include <optional>
#include <string>

#include "cache/console_cache.hpp"
#include "cache/size_timed_cache.hpp"
#include "rt/async_rw_lock.hpp"

namespace tovek::http::oidc {

// What the callback needs to finish a login that the login route started.
struct OidcLoginState {
  std::string pkce_verifier;
  std::string csrf_state;
  std::string nonce;
  std::string return_url;
};

using OidcCache = cache::SizeTimedCache<std::string, OidcLoginState>;
using OidcCacheSlot = rt::AsyncRwLocked<std::optional<OidcCache>>;

OidcCacheSlot& OIDC_CACHE();

// Puts a cache of the configured figures into OIDC_CACHE when it holds none; a cache already there
// is kept with its entries. Blocks until it holds the lock: call it from start-up or the blocking
// pool, not from a coroutine.
void create_oidc_cache();

// The console's view of OIDC_CACHE, named "oidc": capacity and size. Both operations take the
// write side, so that no login changes the cache while it is read, and fail while the slot is empty.
cache::ConsoleCache& oidc_console_cache();

}  // namespace tovek::http::oidc
