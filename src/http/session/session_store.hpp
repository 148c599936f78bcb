#pragma once
// The session store (uuid -> one session's shared, lock-guarded state) and the OIDC-session map
// (the identity provider's session id -> the uuids of the sessions started under it). Both are
// size- and age-bounded caches behind their own reader-writer lock, shared through std::shared_ptr
// by the web applications, the login paths and, for the store, the console. Lock order: the store
// before a session's state; the store and the OIDC-session map are never held together.

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cache/console_cache.hpp"
#include "cache/size_timed_cache.hpp"
#include "http/session/session_config.hpp"
#include "http/session/session_state.hpp"
#include "http/session/uuid.hpp"
#include "rt/shared_locked.hpp"

namespace tovek::http::session {

// One session's state behind its own lock; the store entry and every handle on the session share it.
using SessionState = rt::SharedLocked<TovekSessionState>;
using SharedSessionState = std::shared_ptr<SessionState>;

using SessionCache = cache::SizeTimedCache<Uuid, SharedSessionState, std::chrono::steady_clock, UuidHash>;
using StoreType = rt::SharedLocked<SessionCache>;

using OidcSessionCache = cache::SizeTimedCache<std::string, std::vector<Uuid>>;
using OidcSessionToAuthSessionUuidsType = rt::SharedLocked<OidcSessionCache>;

// Both made empty, with the settings' capacity and session_lifespan().
std::shared_ptr<StoreType> make_session_store(const SessionConfig& config);
std::shared_ptr<OidcSessionToAuthSessionUuidsType> make_oidc_session_map(const SessionConfig& config);

// The store's operations. Each takes the store's write lock, find_session too, because a lookup
// reorders the entries and counts.
//
// The state of `uuid` while the session is younger than the lifespan (it becomes the most recently
// used), else null; an expired session is removed.
SharedSessionState find_session(StoreType& store, const Uuid& uuid);
// Stores the session under `uuid`, replacing one stored there; its age starts now.
void insert_session(StoreType& store, const Uuid& uuid, SharedSessionState state);
// Removes the session of `uuid`; answers it only when it was still within its lifespan.
SharedSessionState remove_session(StoreType& store, const Uuid& uuid);
// Removes every session; capacity, lifespan and counters stay.
void clear_sessions(StoreType& store);

// SESSION_STORE: how the console reaches the session store. Start-up publishes the store once,
// before any console command can arrive; until then get() answers null. Copying a shared_ptr under
// the lock cannot fail, so the lock can never be left broken by a failed holder.
class SessionStoreSlot {
 public:
  void publish(std::shared_ptr<StoreType> store) {
    std::unique_lock lk(mutex_);
    store_ = std::move(store);
  }
  std::shared_ptr<StoreType> get() const {
    std::shared_lock lk(mutex_);
    return store_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<StoreType> store_;
};

// The process-wide slot, created empty on first use.
SessionStoreSlot& SESSION_STORE();

// The console's view of the store published in SESSION_STORE, named "session": capacity, size and
// max age. Before start-up has published a store, both operations fail and say so.
cache::ConsoleCache& session_console_cache();

}  // namespace tovek::http::session
