#pragma once
// The session settings, the session store and the map from an identity provider's session to the
// sessions started under it: made once at start-up and shared with the web applications.

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "http/session/session_config.hpp"
#include "http/session/session_store.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::main {

struct SessionObjects {
  std::shared_ptr<const http::session::SessionConfig> settings;
  std::shared_ptr<http::session::StoreType> store;
  std::shared_ptr<http::session::OidcSessionToAuthSessionUuidsType> oidc_sessions;
  // Warnings found while reading the settings, before logging exists; logged once it does.
  std::vector<std::string> deferred_warnings;
};

SessionObjects make_session_objects(const config::ConfigStore& config);
// Publishes the store for the console (SESSION_STORE).
void publish_session_store(const SessionObjects& sessions);

}  // namespace tovek::main
