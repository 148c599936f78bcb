/*
 * Prepares a login and sends the browser to the provider. login obtains a current client, makes
 * fresh PKCE, state and nonce values, builds the authorization URL from them and stores what the
 * callback needs in OIDC_CACHE. A new UUID ties the two halves together: it is both the cache key
 * and the cookie's value. The entry is stored before the cookie is set and the redirect returned,
 * so a browser is not sent off without a pending login.
 */
#include "http/oidc/login_start.hpp"

#include <openssl/sha.h>

#include "config/config.hpp"
#include "http/oidc/oidc_cache.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/oidc/oidc_config.hpp"
#include "http/session/authenticated_session.hpp"
#include "http/session/uuid.hpp"
#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"
#include "web/web.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

// The query's return URL counts only while the development proxy is configured: then the web
// client is served from elsewhere and tells where to come back to.
bool proxy_configured() {
  // The setting must exist and hold a value; an explicit null counts as no proxy.
  auto proxy = config::config_get("proxy");
  return proxy && !(*proxy)->is_null();
}

web::Task<web::Outcome<web::Response>> login(web::Request& req) {
  WEB_TRY(config, web::State<OIDCConfig>::from_request(req));
  WEB_TRY(lock, web::State<OIDCClientLock>::from_request(req));
  WEB_TRY(query_return_url, req.query_value("return_url"));
  const std::optional<std::string> candidate = proxy_configured() ? query_return_url : std::nullopt;

  // May suspend while a stale client is rebuilt. Nothing has been stored for this login yet, so a
  // failure leaves nothing behind.
  auto client = co_await get_or_refresh_client(*lock);
  if (!client) {
    TLOG_DEBUG(LOG_TARGET, "get_or_refresh_client: {}", client.error().message());
    co_return web::error(web::status::Unauthorized);
  }

  const Pkce pkce = make_pkce();
  const std::string state = random_token();
  const std::string nonce = random_token();
  std::vector<std::string> scopes = {"openid"};
  std::vector<std::pair<std::string, std::string>> extra;
  if (config->federated_login) {
    scopes.push_back(config->federated_login->vault_scope);
    extra.emplace_back("resource", config->federated_login->vault_aud);
  }
  // Only the challenge goes into the URL; the verifier stays in the cache entry below, for the
  // token request.
  const auto request = client->client.authorization_url(state, nonce, pkce.challenge, scopes, extra);

  const std::string key = session::Uuid::new_v7().to_string();
  // A candidate that is_local_return_url refuses is replaced by the default, not reported as an
  // error.
  OidcLoginState pending{pkce.verifier, state, nonce,
                         candidate && session::is_local_return_url(*candidate) ? *candidate
                                                                                : std::string(DEFAULT_LOGIN_RETURN_URL)};
  // The flag carries the outcome out of the block, whose end releases the write lock before the
  // logging and the response.
  bool stored = false;
  {
    auto slot = co_await OIDC_CACHE().write();
    if (*slot) {
      (*slot)->insert(key, std::move(pending));
      stored = true;
    }
  }
  if (!stored) {
    TLOG_ERROR(LOG_TARGET, "Failed to write session data to store.");
    TLOG_DEBUG(LOG_TARGET, "Failed to write session data to store: the pending-login cache does not exist");
    TLOG_ERROR(LOG_TARGET, "Failed to build oidc login url!");
    TLOG_DEBUG(LOG_TARGET, "Failed to build oidc login url: Failed to write session data to store.");
    co_return web::error(web::status::InternalServerError);
  }

  // Lax, so that it comes back with the provider's redirect to the callback; for the browser session only.
  req.cookies().add_private(web::Cookie{.name = std::string(LOGIN_STATE_COOKIE),
                                        .value = key,
                                        .path = "/",
                                        .expires = web::SessionExpiry{},
                                        .secure = true,
                                        .http_only = true,
                                        .same_site = web::SameSite::Lax});
  co_return web::redirect_found(request.url);
}

}  // namespace

Pkce make_pkce() {
  Pkce p;
  p.verifier = base64::encode_url(random_bytes(32));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the 43 characters of the encoded verifier, not the 32 random bytes, because
  // the provider hashes the text it is sent. The 32-byte digest again encodes to 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge = base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return p;
}

std::string random_token() { return base64::encode_url(random_bytes(16)); }

web::Route oidc_login() {
  return web::Route{.name = "oidc_login", .method = web::Method::Get, .uri = "/?<return_url>", .rank = 3,
                    .handler = login};
}

}  // namespace tovek::http::oidc
