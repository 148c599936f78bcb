#pragma once
// OIDCConfig: the `oidc` section of the configuration, read once at start-up. It names one
// OpenID Connect provider and this server's registration with it, plus the optional federated
// login (an extra scope and resource) and back-channel logout.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

struct FederatedLogin {
  std::string vault_scope;
  std::string vault_aud;
};

struct OIDCConfig {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  // Entry 0: the login callback URL; entry 1: the post-logout return URL. At least one.
  std::vector<std::string> redirect_uris;
  std::optional<FederatedLogin> federated_login;
  bool backchannel_logout_enabled = false;

  // OIDC off (nothing), a malformed section (an error with a fixed text), or the settings. Keys
  // are read inside the section only, never from the built-in defaults; texts are taken as
  // written and other YAML kinds are never turned into text.
  static Expected<std::optional<OIDCConfig>, Error> from_config(const config::ConfigStore& store);
  static Expected<std::optional<OIDCConfig>, Error> from_config();  // the process-wide store
};

}  // namespace tovek::http::oidc
