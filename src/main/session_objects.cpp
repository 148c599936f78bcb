/*
 * Derives the session store and the identity-provider map from one shared settings object, and
 * publishes the store in a separate step.
 */
#include "main/session_objects.hpp"

namespace tovek::main {

SessionObjects make_session_objects(const config::ConfigStore& config) {
  SessionObjects objects;
  auto settings = std::make_shared<http::session::SessionConfig>(
      http::session::read_session_config(config, &objects.deferred_warnings));
  objects.store = http::session::make_session_store(*settings);
  objects.oidc_sessions = http::session::make_oidc_session_map(*settings);
  // Moved last, because both factory calls above still dereference it.
  objects.settings = std::move(settings);
  return objects;
}

void publish_session_store(const SessionObjects& sessions) {
  http::session::SESSION_STORE().publish(sessions.store);
}

}  // namespace tovek::main
