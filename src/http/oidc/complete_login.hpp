#pragma once
// The end of an OpenID Connect login, once the provider sent the browser back with a code: the
// pending login named by the "oidc_session_id" cookie is taken out of OIDC_CACHE (so each can be
// completed once), the state is compared, the code exchanged with the PKCE verifier, the ID token
// verified with the login's nonce (after one rebuild of the client when the provider has rotated
// its keys), and the provider's session id and, for a federated login, its tokens are read.
//
// Includes Asio (through the client's lock): for the .cpp files of the OIDC login.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/oidc/oidc_client.hpp"
#include "http/oidc/oidc_config.hpp"
#include "http/oidc/oidc_tokens.hpp"
#include "web/cookies.hpp"
#include "web/task.hpp"

namespace tovek::http::oidc {

struct LoginResult {
  nlohmann::json claims;  // the verified ID token's claims
  std::string subject;    // its "sub"
  TovekOIDCSession oidc_session;
  std::string return_url;  // the pending login's
};

// The login result, or nothing for the answer 401 (each failure logs its own lines).
web::Task<std::optional<LoginResult>> complete_oidc_login(std::string code, std::string state, web::CookieJar& cookies,
                                                          const OIDCConfig& config, OIDCClientLock& lock);

enum class VaultScope { NotConfigured, Present, Absent };
// Whether the granted scopes hold the configured vault scope exactly (Absent logs a WARN).
VaultScope check_vault_scope(const std::optional<std::string>& vault_scope, const std::vector<std::string>& granted);

}  // namespace tovek::http::oidc
