#pragma once
// The provider client: what discovery learned of the OpenID provider (its metadata and signing
// keys) together with this server's registration, and the protocol steps built on it: the
// authorization URL, the code exchange and token refresh at the token endpoint, and the check of
// an ID token. A value that is cheap to copy (the discovered part is shared and immutable), so
// that a request takes its own copy and uses it without any lock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/oidc/http_client.hpp"
#include "http/oidc/jose.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

// The fields of the discovery document this server uses.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::string jwks_uri;
  std::optional<std::string> end_session_endpoint;  // RP-initiated logout
  // The algorithms the provider signs ID tokens with (RS256 when the document names none).
  std::vector<std::string> id_token_signing_alg_values_supported;
  // How the token endpoint takes the client's credentials (client_secret_basic when unnamed).
  std::vector<std::string> token_endpoint_auth_methods_supported;
};

// The discovery document, whose "issuer" must be `expected_issuer` exactly; URLs must be absolute
// http(s) URLs. A text saying what is wrong otherwise.
Expected<ProviderMetadata, std::string> parse_provider_metadata(std::string_view document,
                                                                std::string_view expected_issuer);

// The discovery document's address: the issuer, a '/' when it does not end in one, and
// ".well-known/openid-configuration".
std::string discovery_url(std::string_view issuer);

// A successful answer of the token endpoint.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::chrono::seconds> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;  // space-separated
  std::optional<std::string> id_token;
};

// Reads the token endpoint's answer: 200 with a JSON object holding "access_token" and
// "token_type"; an error answer is reported with its "error" and "error_description".
Expected<TokenResponse, Error> parse_token_response(const HttpResponse& response);

struct IdTokenError {
  enum class Kind { NoMatchingKey, Invalid };
  Kind kind;
  std::string text;
};

struct AuthorizationRequest {
  std::string url;  // the authorization endpoint with the request's query
};

class ProviderClient {
 public:
  struct Registration {
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
  };

  // Discovery (OpenID Connect Discovery 1.0): the document at discovery_url(issuer), then the
  // key set at its jwks_uri, both answered 200.
  static Expected<ProviderClient, Error> discover(HttpClient& http, const std::string& issuer,
                                                  Registration registration);
  ProviderClient(ProviderMetadata metadata, JwkSet keys, Registration registration);

  const ProviderMetadata& metadata() const { return shared_->metadata; }
  const Registration& registration() const { return shared_->registration; }

  // An authorization-code request with PKCE (S256), the state and the nonce, for the scopes
  // (space-joined) and any further parameters, appended to the endpoint's own query.
  AuthorizationRequest authorization_url(std::string_view state, std::string_view nonce,
                                         std::string_view code_challenge, const std::vector<std::string>& scopes,
                                         const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

  // The token requests. Both need the metadata's token endpoint (the caller checks it first).
  Expected<TokenResponse, Error> exchange_code(HttpClient& http, std::string_view code,
                                               std::string_view pkce_verifier) const;
  Expected<TokenResponse, Error> refresh(HttpClient& http, std::string_view refresh_token) const;

  // The claims of an ID token whose signature verifies against the key set (an algorithm the
  // provider advertises and this server supports), issued by the issuer exactly, for this client
  // (aud holds the client id; with several audiences, azp is the client id), not expired and not
  // issued in the future beyond a minute's leeway, and carrying `nonce`.
  Expected<nlohmann::json, IdTokenError> verify_id_token(
      std::string_view token, std::string_view nonce,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

 private:
  struct Shared {
    ProviderMetadata metadata;
    JwkSet keys;
    Registration registration;
    std::vector<std::string> accepted_algorithms;
  };
  Expected<TokenResponse, Error> token_request(HttpClient& http, std::vector<std::pair<std::string, std::string>> form) const;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace tovek::http::oidc
