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
  static SessionStoreSlot slot;
  return slot;
}

}  // namespace tovek::http::session
