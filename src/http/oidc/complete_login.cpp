/*
 * Turns the code and state of a provider's redirect into a LoginResult, in one coroutine that
 * returns nothing at the first step that fails. The token exchange runs on the blocking pool with
 * its own copy of the client; the client lock comes into play again only if verified_claims has to
 * rebuild the client. The token's claims are used only after its verification. Last, the granted
 * scopes decide through check_vault_scope whether the access and refresh tokens go into the
 * result.
 */
#include "http/oidc/complete_login.hpp"

#include <functional>
#include <memory>
#include <sstream>

#include "http/oidc/blocking_job.hpp"
#include "http/oidc/claims.hpp"
#include "http/oidc/login_start.hpp"
#include "http/oidc/oidc_cache.hpp"
#include "log/log.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

// Any run of whitespace separates: "openid  email" gives two scopes, an empty string none.
std::vector<std::string> split_scopes(const std::string& scope) {
  std::vector<std::string> out;
  std::istringstream words(scope);
  for (std::string s; words >> s;) out.push_back(s);
  return out;
}

// The ID token's claims: verified with the current client, else, when the provider has rotated
// its keys since the client was built, with a client rebuilt once for that.
web::Task<std::optional<nlohmann::json>> verified_claims(const ProviderClient& client, OIDCClientLock& lock,
                                                         const std::string& id_token, const std::string& nonce) {
  auto claims = client.verify_id_token(id_token, nonce);
  if (claims) co_return std::move(*claims);
  // Fetching the provider's keys anew can only cure a missing key; every other error is final.
  if (claims.error().kind != IdTokenError::Kind::NoMatchingKey) {
    TLOG_ERROR(LOG_TARGET, "Failed to get claims.");
    TLOG_DEBUG(LOG_TARGET, "Failed to get claims: {}", claims.error().text);
    co_return std::nullopt;
  }
  TLOG_DEBUG(LOG_TARGET, "NoMatchingKey, refreshing OIDC client.");
  // Starts empty and is filled only by a successful second verification, so a failed rebuild also
  // ends as nothing. It is shared so that the callback can be copied or moved and still write to
  // the place read below. The token and nonce are captured by reference and must stay alive until
  // the rebuild has been awaited.
  auto outcome = std::make_shared<std::optional<nlohmann::json>>();
  // Named, not written inside the co_await: g++ 12 destroys such a temporary twice.
  std::function<void(const std::optional<ProviderClient>&)> verify_again =
      [outcome, &id_token, &nonce](const std::optional<ProviderClient>& rebuilt) {
    if (!rebuilt) {
      TLOG_ERROR(LOG_TARGET, "Cannot refresh client. Failed to get claims.");
      return;
    }
    // Uses the rebuilt client handed in; the outer one still holds the old keys.
    auto again = rebuilt->verify_id_token(id_token, nonce);
    if (!again) {
      TLOG_ERROR(LOG_TARGET, "Failed to get claims after refreshing client: {}", again.error().text);
      return;
    }
    *outcome = std::move(*again);
  };
  co_await rebuild_client(lock, std::move(verify_again));
  co_return std::move(*outcome);
}

}  // namespace

// Whole scopes are compared, case included: a configured "vault" is not met by a granted
// "vault:read".
VaultScope check_vault_scope(const std::optional<std::string>& vault_scope, const std::vector<std::string>& granted) {
  if (!vault_scope) return VaultScope::NotConfigured;
  for (const auto& s : granted)
    if (s == *vault_scope) return VaultScope::Present;
  TLOG_WARN(LOG_TARGET,
            "Vault scope {} is not present in the response. Ensuring that federated_login:vault_scope matches "
            "the scope configured in idpcat.jdb.",
            *vault_scope);
  return VaultScope::Absent;
}

// The code and state are taken by value and so live in the coroutine's frame; cookies, config and
// lock are references that must outlive it.
web::Task<std::optional<LoginResult>> complete_oidc_login(std::string code, std::string state, web::CookieJar& cookies,
                                                          const OIDCConfig& config, OIDCClientLock& lock) {
  // Comes before the cookie and the cache are touched, so a failure here leaves the pending login
  // in place.
  auto copy = co_await get_or_refresh_client(lock);
  if (!copy) {
    TLOG_DEBUG(LOG_TARGET, "get_or_refresh_client: {}", copy.error().message());
    co_return std::nullopt;
  }
  const ProviderClient& client = copy->client;

  const auto key = cookies.get_private(LOGIN_STATE_COOKIE);
  if (!key) {
    TLOG_ERROR(LOG_TARGET, "Failed to get session ID");
    co_return std::nullopt;
  }
  // Removed before the lookup, so the cookie leaves the jar whether or not the login succeeds.
  cookies.remove(LOGIN_STATE_COOKIE);

  // The inner scope releases the cache lock before the network exchange. Taking the entry out
  // under the write lock lets only one of two concurrent requests with the same cookie go on; an
  // empty slot counts as an unknown login.
  std::optional<OidcLoginState> pending;
  {
    auto slot = co_await OIDC_CACHE().write();
    if (*slot) pending = (*slot)->remove(*key);
  }
  if (!pending) {
    TLOG_ERROR(LOG_TARGET, "Cannot find session data by id.");
    TLOG_DEBUG(LOG_TARGET, "Cannot find session data by id: {}", *key);
    co_return std::nullopt;
  }

  auto built = build_http_client();
  if (!built) {
    TLOG_ERROR(LOG_TARGET, "Failed to build HTTP client");
    TLOG_DEBUG(LOG_TARGET, "Failed to build HTTP client: {}", built.error().report());
    co_return std::nullopt;
  }
  // The pending login is already gone from the cache, so a mismatch, like every later failure,
  // means starting the login afresh.
  if (state != pending->csrf_state) {
    TLOG_ERROR(LOG_TARGET, "Failed to verify CSRF token");
    co_return std::nullopt;
  }
  if (!client.metadata().token_endpoint) {
    TLOG_ERROR(LOG_TARGET, "Failed to exchange code");
    TLOG_DEBUG(LOG_TARGET, "Failed to exchange code: the provider metadata names no token endpoint");
    co_return std::nullopt;
  }

  // HttpClient can be moved but not copied; the shared pointer keeps the job copyable. The client
  // is captured by value, so the job does not refer to this frame.
  auto http = std::make_shared<HttpClient>(std::move(*built));
  auto exchange = [http, client, code = std::move(code), verifier = pending->pkce_verifier] {
    return client.exchange_code(*http, code, verifier);
  };
  auto tokens = co_await on_blocking_pool(std::move(exchange));
  if (!tokens) {
    TLOG_ERROR(LOG_TARGET, "Failed to get token response");
    TLOG_DEBUG(LOG_TARGET, "Failed to get token response: {}", tokens.error().report());
    co_return std::nullopt;
  }
  if (!tokens->id_token) {
    TLOG_ERROR(LOG_TARGET, "Failed to get ID token");
    co_return std::nullopt;
  }

  auto claims = co_await verified_claims(client, lock, *tokens->id_token, pending->nonce);
  if (!claims) co_return std::nullopt;

  // Needed for the vault check below, yet its absence ends the login even when no vault scope is
  // configured.
  if (!tokens->scope) {
    TLOG_ERROR(LOG_TARGET, "Failed to get scopes");
    co_return std::nullopt;
  }
  // Checks no signature itself, so it has to stay after verified_claims.
  auto ids = decode_id_token_claims(*tokens->id_token);
  if (!ids) {
    TLOG_ERROR(LOG_TARGET, "Failed to decode Id Token Claims: {}", ids.error().message());
    co_return std::nullopt;
  }
  TLOG_DEBUG(LOG_TARGET, "Id Token Claims: {}", debug(*ids));
  if (ids->sid.empty()) TLOG_DEBUG(LOG_TARGET, "Id Token Claims: sid is empty, using sub as OIDC session id.");

  // The subject is copied, not moved, because oidc_session_id may return that same string: with
  // sid "" and sub "u1", both the subject and the session id are "u1".
  LoginResult result{std::move(*claims), ids->sub, TovekOIDCSession{oidc_session_id(*ids), std::nullopt},
                     std::move(pending->return_url)};
  const auto vault = config.federated_login ? std::optional<std::string>(config.federated_login->vault_scope)
                                            : std::nullopt;
  // NotConfigured and Absent still log the user in, with a session that holds no tokens. Once the
  // scope is present, both the access and the refresh token are required, and a missing one fails
  // the whole login.
  if (check_vault_scope(vault, split_scopes(*tokens->scope)) == VaultScope::Present) {
    auto access = AccessToken::from_token_response(tokens->access_token, tokens->expires_in);
    if (!access) {
      TLOG_ERROR(LOG_TARGET, "Failed to get access token from token response: {}", access.error().message());
      co_return std::nullopt;
    }
    if (!tokens->refresh_token) {
      TLOG_ERROR(LOG_TARGET, "Failed to get refresh token from token response.");
      co_return std::nullopt;
    }
    result.oidc_session.tokens = TovekOIDCTokens{std::move(*access), *tokens->refresh_token};
  }
  co_return result;
}

}  // namespace tovek::http::oidc
