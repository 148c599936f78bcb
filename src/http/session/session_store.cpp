#include "http/session/session_store.hpp"

#include <utility>

namespace tovek::http::session {

std::shared_ptr<StoreType> make_session_store(const SessionConfig& config) {
  return std::make_shared<StoreType>(config.cache_size, session_lifespan(config));
}

std::shared_ptr<OidcSessionToAuthSessionUuidsType> make_oidc_session_map(const SessionConfig& config) {
  return std::make_shared<OidcSessionToAuthSessionUuidsType>(config.cache_size, session_lifespan(config));
}

boost::asio::awaitable<SharedSessionState> find_session(StoreType& store, Uuid uuid) {
  auto cache = co_await store.write();
  SharedSessionState* found = cache->get(uuid);
  co_return found ? *found : nullptr;
}

boost::asio::awaitable<void> insert_session(StoreType& store, Uuid uuid, SharedSessionState state) {
  auto cache = co_await store.write();
  cache->insert(uuid, std::move(state));
}

boost::asio::awaitable<SharedSessionState> remove_session(StoreType& store, Uuid uuid) {
  auto cache = co_await store.write();
  co_return cache->remove(uuid).value_or(nullptr);
}

boost::asio::awaitable<void> clear_sessions(StoreType& store) {
  auto cache = co_await store.write();
  cache->clear();
}

SharedSessionState remove_session_blocking(StoreType& store, const Uuid& uuid) {
  return store.lock_write_blocking()->remove(uuid).value_or(nullptr);
}

void clear_sessions_blocking(StoreType& store) { store.lock_write_blocking()->clear(); }

SessionStoreSlot& SESSION_STORE() {
  static SessionStoreSlot slot;
  return slot;
}

}  // namespace tovek::http::session
