/*
 * Builds the two session caches, wraps the store's operations in its write lock, and gives the
 * console a view of the store. Requests work on a StoreType passed to them, while the console
 * reaches the same object through the slot, which must be published first.
 */
#include "http/session/session_store.hpp"

#include <utility>

namespace tovek::http::session {

std::shared_ptr<StoreType> make_session_store(const SessionConfig& config) {
  return std::make_shared<StoreType>(config.cache_size, session_lifespan(config));
}

std::shared_ptr<OidcSessionToAuthSessionUuidsType> make_oidc_session_map(const SessionConfig& config) {
  return std::make_shared<OidcSessionToAuthSessionUuidsType>(config.cache_size, session_lifespan(config));
}

SharedSessionState find_session(StoreType& store, const Uuid& uuid) {
  auto cache = store.write();
  SharedSessionState* found = cache->get(uuid);
  // The pointer is copied while the lock is held, so the caller's state stays alive even if the
  // entry is removed straight afterwards.
  return found ? *found : nullptr;
}

void insert_session(StoreType& store, const Uuid& uuid, SharedSessionState state) {
  store.write()->insert(uuid, std::move(state));
}

SharedSessionState remove_session(StoreType& store, const Uuid& uuid) {
  return store.write()->remove(uuid).value_or(nullptr);
}

void clear_sessions(StoreType& store) { store.write()->clear(); }

SessionStoreSlot& SESSION_STORE() {
  // Made on the first call; the language guarantees that threads calling at once still get one
  // slot.
  static SessionStoreSlot slot;
  return slot;
}

namespace {

class SessionConsoleCache final : public cache::ConsoleCache {
 public:
  std::string_view name() const override { return "session"; }
  cache::ReportLines report_lines() const override { return cache::ReportLines::MaxAge; }
  Expected<void, cache::CacheFailure> show(const std::function<void(const cache::CacheStats&)>& report) override {
    // get() gives up the slot's lock before the store's lock is taken, and the copy keeps the
    // store alive meanwhile.
    auto store = SESSION_STORE().get();
    if (!store) return make_unexpected(not_published());
    auto sessions = store->read();
    report(cache::stats_of(*sessions));
    return {};
  }
  Expected<void, cache::CacheFailure> reset(const std::function<void()>& cleared) override {
    auto store = SESSION_STORE().get();
    if (!store) return make_unexpected(not_published());
    auto sessions = store->write();
    sessions->clear();
    // Called with the write lock still held, so no new session can slip in between the clearing
    // and its report.
    cleared();
    return {};
  }

 private:
  // Start-up publishes the store before the task's queue exists, so this is met only by a console
  // that runs without start-up (tests) or by a broken start-up; the console then says why.
  static cache::CacheFailure not_published() { return {"the session store has not been published", true}; }
};

}  // namespace

cache::ConsoleCache& session_console_cache() {
  static SessionConsoleCache view;
  return view;
}

}  // namespace tovek::http::session
