/*
 * Carries out the relying party's side of OpenID Connect. discover fetches and checks the
 * provider's metadata, then its key set, and only then builds a ProviderClient, whose shared state
 * does not change afterwards. A login then goes through authorization_url, exchange_code and
 * verify_id_token, which must be given the same nonce as the first step; refresh later obtains new
 * tokens without the browser. Both grants go through token_request and parse_token_response.
 * Failures come back as values, with a separate kind for an ID token whose key is not in the set.
 */
#include "http/oidc/provider.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http/oidc/strict_json.hpp"
#include "web/uri.hpp"
#include "web/url.hpp"

namespace tovek::http::oidc {
namespace {

// Clock difference tolerated between this server and the provider, applied to the exp, iat and nbf
// checks of an ID token.
constexpr std::chrono::seconds LEEWAY{60};

// Parsing alone is not enough: another scheme, or a URL without an authority, cannot serve as an
// endpoint.
bool is_http_url(std::string_view text) {
  auto url = web::parse_absolute_uri(text);
  return url && (url->scheme() == "https" || url->scheme() == "http") && url->has_authority();
}

// A member that must be a string (`required`) or may be absent; a member of another kind is an
// error either way.
Expected<std::optional<std::string>, std::string> string_field(const nlohmann::json& doc, const char* name,
                                                               bool required) {
  auto it = doc.find(name);
  // Null counts as absent for an optional member only. A required member that is null falls
  // through to the "not a string" error.
  if (it == doc.end() || (it->is_null() && !required)) {
    if (required) return make_unexpected(fmt::format("missing field `{}`", name));
    return std::optional<std::string>();
  }
  if (!it->is_string()) return make_unexpected(fmt::format("field `{}` is not a string", name));
  return std::optional<std::string>(it->get<std::string>());
}

// Absence passes through unchanged, so an optional endpoint may be missing, but one that is given
// must be usable.
Expected<std::optional<std::string>, std::string> url_field(const nlohmann::json& doc, const char* name,
                                                            bool required) {
  auto value = string_field(doc, name, required);
  if (value && *value && !is_http_url(**value))
    return make_unexpected(fmt::format("field `{}` is not an absolute http(s) URL", name));
  return value;
}

// The fallback stands in for a missing or null member only. An empty array stays an empty list,
// and one entry that is not a string rejects the whole list.
Expected<std::vector<std::string>, std::string> string_list(const nlohmann::json& doc, const char* name,
                                                            std::vector<std::string> fallback) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return fallback;
  if (!it->is_array()) return make_unexpected(fmt::format("field `{}` is not a list", name));
  std::vector<std::string> out;
  for (const auto& entry : *it) {
    if (!entry.is_string()) return make_unexpected(fmt::format("field `{}` holds a value that is not a string", name));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

IdTokenError invalid_token(std::string text) { return IdTokenError{IdTokenError::Kind::Invalid, std::move(text)}; }

// A NumericDate claim: seconds since the epoch, possibly with a fraction.
std::optional<double> numeric_date(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// An issuer ending in "/realm" and one ending in "/realm/" both lead to
// "/realm/.well-known/openid-configuration".
std::string discovery_url(std::string_view issuer) {
  std::string url(issuer);
  if (!url.ends_with('/')) url += '/';
  return url + ".well-known/openid-configuration";
}

Expected<ProviderMetadata, std::string> parse_provider_metadata(std::string_view document,
                                                                std::string_view expected_issuer) {
  auto doc = parse_strict_json_object(document);
  if (!doc) return make_unexpected("the discovery document: " + doc.error());
  ProviderMetadata m;
  auto issuer = string_field(*doc, "issuer", true);
  if (!issuer) return make_unexpected(issuer.error());
  // The comparison is exact, down to a trailing slash: discovery_url gives one address for both
  // spellings, but only the one the provider states is accepted. verify_id_token later compares
  // "iss" with this same value.
  if (**issuer != expected_issuer)
    return make_unexpected(fmt::format("the discovered issuer {:?} is not the configured issuer {:?}", **issuer,
                                       expected_issuer));
  m.issuer = std::move(**issuer);

  auto authorization = url_field(*doc, "authorization_endpoint", true);
  if (!authorization) return make_unexpected(authorization.error());
  m.authorization_endpoint = std::move(**authorization);
  auto token = url_field(*doc, "token_endpoint", false);
  if (!token) return make_unexpected(token.error());
  m.token_endpoint = std::move(*token);
  auto jwks = url_field(*doc, "jwks_uri", true);
  if (!jwks) return make_unexpected(jwks.error());
  m.jwks_uri = std::move(**jwks);
  auto end_session = url_field(*doc, "end_session_endpoint", false);
  if (!end_session) return make_unexpected(end_session.error());
  m.end_session_endpoint = std::move(*end_session);

  // The fallbacks here and for the authentication methods are the defaults the discovery standard
  // sets for a document that does not name them.
  auto algs = string_list(*doc, "id_token_signing_alg_values_supported", {"RS256"});
  if (!algs) return make_unexpected(algs.error());
  m.id_token_signing_alg_values_supported = std::move(*algs);
  auto methods = string_list(*doc, "token_endpoint_auth_methods_supported", {"client_secret_basic"});
  if (!methods) return make_unexpected(methods.error());
  m.token_endpoint_auth_methods_supported = std::move(*methods);
  return m;
}

Expected<TokenResponse, Error> parse_token_response(const HttpResponse& response) {
  // Parsed before the status is looked at, because an error answer usually carries JSON too. A
  // body that does not parse matters only for a 200; otherwise the message falls back to the
  // status.
  auto doc = parse_strict_json_object(response.body);
  if (response.status != 200) {
    if (doc && doc->contains("error") && (*doc)["error"].is_string()) {
      // For example, error "invalid_grant" with description "Code expired" gives "Server returned
      // error response: invalid_grant: Code expired".
      std::string text = "Server returned error response: " + (*doc)["error"].get<std::string>();
      if (auto d = doc->find("error_description"); d != doc->end() && d->is_string())
        text += ": " + d->get<std::string>();
      return make_unexpected(Error(text));
    }
    return make_unexpected(Error(fmt::format("Server returned HTTP status {}", response.status)));
  }
  if (!doc) return make_unexpected(Error("Failed to parse server response: " + doc.error()));
  TokenResponse t;
  auto access = string_field(*doc, "access_token", true);
  // Each step runs only if the one before succeeded and otherwise passes its error on. So `id`
  // holds the first error of the chain, and when `id` is good all the earlier results are good and
  // can be dereferenced below.
  auto type = access ? string_field(*doc, "token_type", true) : access;
  auto refresh = type ? string_field(*doc, "refresh_token", false) : type;
  auto scope = refresh ? string_field(*doc, "scope", false) : refresh;
  auto id = scope ? string_field(*doc, "id_token", false) : scope;
  if (!id) return make_unexpected(Error("Failed to parse server response: " + id.error()));
  t.access_token = std::move(**access);
  t.token_type = std::move(**type);
  t.refresh_token = std::move(*refresh);
  t.scope = std::move(*scope);
  t.id_token = std::move(*id);
  if (auto e = doc->find("expires_in"); e != doc->end() && !e->is_null()) {
    // Refuses negative numbers, fractions and numbers written as text; 3600 passes, "3600" does
    // not.
    if (!e->is_number_unsigned())
      return make_unexpected(Error("Failed to parse server response: field `expires_in` is not a whole number of seconds"));
    const auto secs = e->get<uint64_t>();
    // Caps the value at the largest count the signed type holds, since a larger unsigned number
    // would turn negative in the cast and look like an expired token.
    const auto max = static_cast<uint64_t>(std::chrono::seconds::max().count());
    t.expires_in = std::chrono::seconds(static_cast<int64_t>(std::min(secs, max)));
  }
  return t;
}

ProviderClient::ProviderClient(ProviderMetadata metadata, JwkSet keys, Registration registration) {
  auto shared = std::make_shared<Shared>();
  // Keeps only the advertised algorithms that this server can also check; verify_id_token accepts
  // no others. This must run before the metadata is moved away below.
  for (const auto& alg : metadata.id_token_signing_alg_values_supported)
    if (is_supported_signature_algorithm(alg)) shared->accepted_algorithms.push_back(alg);
  shared->metadata = std::move(metadata);
  shared->keys = std::move(keys);
  shared->registration = std::move(registration);
  // From here on the state is reachable only as const, which lets copies of the client share it
  // between threads without a lock.
  shared_ = std::move(shared);
}

// Any failure returns before a client exists, so a ProviderClient made here has both checked
// metadata and a parsed key set. The two requests run one after the other because the key set's
// address comes from the first answer.
Expected<ProviderClient, Error> ProviderClient::discover(HttpClient& http, const std::string& issuer,
                                                         Registration registration) {
  const std::string url = discovery_url(issuer);
  auto doc = http.get(url);
  if (!doc) return make_unexpected(doc.error());
  if (doc->status != 200)
    return make_unexpected(Error(fmt::format("the discovery document {} answered HTTP status {}", url, doc->status)));
  auto metadata = parse_provider_metadata(doc->body, issuer);
  if (!metadata) return make_unexpected(Error(metadata.error()));
  auto jwks = http.get(metadata->jwks_uri);
  if (!jwks) return make_unexpected(jwks.error());
  if (jwks->status != 200)
    return make_unexpected(
        Error(fmt::format("the key set {} answered HTTP status {}", metadata->jwks_uri, jwks->status)));
  auto keys = JwkSet::parse(jwks->body);
  if (!keys) return make_unexpected(Error(keys.error()));
  return ProviderClient(std::move(*metadata), std::move(*keys), std::move(registration));
}

AuthorizationRequest ProviderClient::authorization_url(std::string_view state, std::string_view nonce,
                                                       std::string_view code_challenge,
                                                       const std::vector<std::string>& scopes,
                                                       const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::string scope;
  // Joins with single spaces and none in front: "openid" and "email" become "openid email".
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", registration().client_id},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"redirect_uri", registration().redirect_uri},
      {"scope", scope},
      {"nonce", std::string(nonce)},
  };
  // Further parameters go after the standard ones and are not checked against them, so a caller
  // should not pass a name already used above.
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  return AuthorizationRequest{with_query_pairs(metadata().authorization_endpoint, pairs)};
}

// Shared by both grants: adds the client's credentials to the form, encodes it and reads the
// answer. Metadata without a token endpoint is accepted at discovery, so that case must be ruled
// out before coming here.
Expected<TokenResponse, Error> ProviderClient::token_request(HttpClient& http,
                                                             std::vector<std::pair<std::string, std::string>> form) const {
  const auto& methods = metadata().token_endpoint_auth_methods_supported;
  // The credentials go into the body only when the provider lists client_secret_post and not
  // client_secret_basic. Basic is used in every other case, including an empty list or one naming
  // only methods not handled here.
  const bool post = !contains(methods, "client_secret_basic") && contains(methods, "client_secret_post");
  std::optional<std::pair<std::string, std::string>> basic;
  if (post) {
    form.emplace_back("client_id", registration().client_id);
    form.emplace_back("client_secret", registration().client_secret);
  } else {
    // Basic credentials are the form-encoded id and secret (RFC 6749, 2.3.1).
    basic.emplace(web::encode_component(registration().client_id), web::encode_component(registration().client_secret));
  }
  std::string body;
  for (const auto& [name, value] : form) body += (body.empty() ? "" : "&") + form_pair(name, value);
  auto answer = http.post_form(*metadata().token_endpoint, body, basic);
  if (!answer) return make_unexpected(answer.error());
  return parse_token_response(*answer);
}

// The redirect_uri is sent again because the provider compares it with the one in the
// authorization request; both come from the registration, so they match. The verifier must be the
// one whose S256 challenge went into that request.
Expected<TokenResponse, Error> ProviderClient::exchange_code(HttpClient& http, std::string_view code,
                                                             std::string_view pkce_verifier) const {
  return token_request(http, {{"grant_type", "authorization_code"},
                              {"code", std::string(code)},
                              {"redirect_uri", registration().redirect_uri},
                              {"code_verifier", std::string(pkce_verifier)}});
}

Expected<TokenResponse, Error> ProviderClient::refresh(HttpClient& http, std::string_view refresh_token) const {
  return token_request(http, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
}

Expected<nlohmann::json, IdTokenError> ProviderClient::verify_id_token(std::string_view token, std::string_view nonce,
                                                                      std::chrono::system_clock::time_point now) const {
  // The signature comes first: no claim is read until it has verified against the key set with an
  // accepted algorithm.
  auto verified = verify_jws(token, shared_->keys, shared_->accepted_algorithms);
  if (!verified) {
    // Kept apart from other failures because the provider may have changed its keys since
    // discovery, and a rebuilt client may then verify the same token.
    const auto kind = verified.error().kind == JwsError::Kind::NoMatchingKey ? IdTokenError::Kind::NoMatchingKey
                                                                             : IdTokenError::Kind::Invalid;
    return make_unexpected(IdTokenError{kind, verified.error().text});
  }
  nlohmann::json& claims = verified->payload;
  const std::string& client_id = registration().client_id;

  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != metadata().issuer)
    return make_unexpected(invalid_token("the ID token's issuer is not the provider"));

  // "aud" may be one string or a list of them; both forms end up in one list so the checks below
  // need not tell them apart.
  std::vector<std::string> audiences;
  if (auto aud = claims.find("aud"); aud != claims.end() && aud->is_string()) {
    audiences.push_back(aud->get<std::string>());
  } else if (aud != claims.end() && aud->is_array()) {
    for (const auto& a : *aud)
      if (a.is_string()) audiences.push_back(a.get<std::string>());
  }
  if (!contains(audiences, client_id)) return make_unexpected(invalid_token("the ID token is not for this client"));
  auto azp = claims.find("azp");
  // A present "azp" must name this client even when there is a single audience. With audiences "a"
  // and "b" and no "azp", the next check refuses the token although this client is among them.
  if (azp != claims.end() && !(azp->is_string() && azp->get<std::string>() == client_id))
    return make_unexpected(invalid_token("the ID token's authorized party is another client"));
  if (audiences.size() > 1 && azp == claims.end())
    return make_unexpected(invalid_token("the ID token has several audiences and no authorized party"));

  // Seconds as a double, because the claims may carry fractions.
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double leeway = static_cast<double>(LEEWAY.count());
  const auto exp = numeric_date(claims, "exp");
  if (!exp) return make_unexpected(invalid_token("the ID token has no expiry"));
  // With exp 1000 the token is accepted until just before 1060 and refused from 1060 on.
  if (now_s >= *exp + leeway) return make_unexpected(invalid_token("the ID token has expired"));
  const auto iat = numeric_date(claims, "iat");
  if (!iat) return make_unexpected(invalid_token("the ID token has no issue time"));
  // At time 1000 an iat of 1060 still passes, while 1061 is refused.
  if (*iat > now_s + leeway) return make_unexpected(invalid_token("the ID token was issued in the future"));
  // Unlike exp and iat this claim is optional, but one that is present and not a number is refused
  // rather than ignored.
  if (claims.contains("nbf")) {
    const auto nbf = numeric_date(claims, "nbf");
    if (!nbf || *nbf > now_s + leeway) return make_unexpected(invalid_token("the ID token is not valid yet"));
  }

  auto n = claims.find("nonce");
  // Ties the token to the login that asked for it, so a valid token from another login of the same
  // client is refused.
  if (n == claims.end() || !n->is_string() || n->get<std::string>() != nonce)
    return make_unexpected(invalid_token("the ID token's nonce is not the login's"));
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return make_unexpected(invalid_token("the ID token has no subject"));
  // `claims` is a reference into `verified`, so without the move the whole document would be
  // copied.
  return std::move(claims);
}

}  // namespace tovek::http::oidc
