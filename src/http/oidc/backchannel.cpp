#include "http/oidc/backchannel.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "http/oidc/blocking_job.hpp"
#include "http/oidc/claims.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/session/session_store.hpp"
#include "japi/dyn/oidc.hpp"
#include "japi/japi.hpp"
#include "log/log.hpp"
#include "web/web.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc::oidc_backchannel";

web::Task<web::Outcome<web::Response>> backchannel_logout(web::Request& req) {
  WEB_TRY(lock, web::State<OIDCClientLock>::from_request(req));
  WEB_TRY(map, web::State<session::OidcSessionToAuthSessionUuidsType>::from_request(req));
  WEB_TRY(store, web::State<session::StoreType>::from_request(req));
  WEB_TRY(form, req.form());
  const auto token = form.first("logout_token");
  if (!token) co_return web::forward(web::status::UnprocessableEntity);

  // The provider URL and client id never change after set-up; the validation, a platform call
  // that may fetch the provider's keys, runs on the blocking pool without any lock.
  std::string provider_url, client_id;
  {
    auto client = co_await lock->read();
    provider_url = client->issuer_url;
    client_id = client->client_id;
  }
  auto job = [token = std::string(*token), provider_url, client_id] {
    return validate_logout_token(token, provider_url, client_id);
  };
  const std::optional<std::string> oidc_session = co_await on_blocking_pool(std::move(job));
  if (!oidc_session) {
    TLOG_DEBUG(LOG_TARGET, "Backchannel logout failed.");
    co_return web::error(web::status::BadRequest);
  }

  {
    // The map first, then the store, as every holder of both takes them.
    auto sessions = map->write();
    auto uuids = sessions->remove(*oidc_session);
    if (!uuids) {
      TLOG_DEBUG(LOG_TARGET, "No session uuids found for oidc session id: {}", *oidc_session);
    } else if (uuids->empty()) {
      TLOG_DEBUG(LOG_TARGET, "Auth Session uuids are empty: {}", *oidc_session);
    } else {
      auto stored = store->write();
      for (const auto& uuid : *uuids) {
        if (auto removed = stored->remove(uuid)) {
          TLOG_DEBUG(LOG_TARGET, "Removing session: {}", uuid.to_string());
          if (log::enabled(log::Level::Trace, LOG_TARGET))
            TLOG_TRACE(LOG_TARGET, "Session state: {}", session::debug(*(*removed)->read()));
        } else {
          TLOG_WARN(LOG_TARGET, "Session not found: {}", uuid.to_string());
        }
      }
    }
  }
  auto answer = web::Response::empty(web::status::Ok);
  answer.set_header("Cache-Control", "no-store");
  co_return answer;
}

bool is_compact_jws_text(std::string_view token) {
  for (char c : token) {
    const bool base64url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
    if (!base64url && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string token_fingerprint(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<std::string> validate_logout_token(const std::string& token, const std::string& provider_url,
                                                 const std::string& client_id) {
  const auto validate = japi::dynamic::oidc::OIDC_VALIDATE_LOGOUT_TOKEN();
  if (token.empty()) {
    TLOG_DEBUG(LOG_TARGET, "Logout token is empty");
    return std::nullopt;
  }
  // A compact JWS is base64url segments joined by dots. The platform reads the token as C text:
  // anything after a NUL would go unseen there, and a token it accepts has its jti spent, so a
  // copy with bytes appended must never reach it, or the provider's own delivery is a replay.
  if (!is_compact_jws_text(token)) {
    TLOG_DEBUG(LOG_TARGET, "Logout token holds a character outside base64url and '.'");
    return std::nullopt;
  }
  if (provider_url.empty()) {
    TLOG_DEBUG(LOG_TARGET, "Provider URL is empty");
    return std::nullopt;
  }
  if (client_id.empty()) {
    TLOG_DEBUG(LOG_TARGET, "Client ID is empty");
    return std::nullopt;
  }
  TLOG_DEBUG(LOG_TARGET, "Calling OIDCValidateLogoutToken with provider_url: {} and client_id: {}", provider_url,
             client_id);
  // The token itself is a credential until it expires: the log shows its fingerprint only.
  TLOG_DEBUG(LOG_TARGET, "Logout token: sha256:{}", token_fingerprint(token));
  int32_t result = 0;
  std::string first(2049, '\0'), second(257, '\0');
  const std::string t = japi::string_to_jmbcs(token), p = japi::string_to_jmbcs(provider_url),
                    c = japi::string_to_jmbcs(client_id);
  const uint16_t status = validate(t.c_str(), p.c_str(), c.c_str(), &result, first.data(), 2049, second.data(), 257);
  if (status != 0) {
    TLOG_DEBUG(LOG_TARGET, "OIDCValidateLogoutToken failed with code: {}", japi::JurixError::from_status(status).text());
    return std::nullopt;
  }
  TLOG_DEBUG(LOG_TARGET, "Logout token status: {}", result);
  if (result != 1) {
    TLOG_DEBUG(LOG_TARGET, "Failed to validate logout token.");
    return std::nullopt;
  }
  auto claims = decode_logout_token_claims(token);
  if (!claims) {
    TLOG_ERROR(LOG_TARGET, "Failed to decode Logout Token Claims: {}", claims.error().message());
    return std::nullopt;
  }
  TLOG_DEBUG(LOG_TARGET, "Logout Token Claims: {}", debug(*claims));
  if (claims->sid.empty()) TLOG_DEBUG(LOG_TARGET, "Logout Token sid is empty, using sub as session id");
  const std::string id = oidc_session_id(*claims);
  TLOG_DEBUG(LOG_TARGET, "Logout Token Session ID: {}", id);
  return id;
}

web::Route oidc_backchannel_logout_callback() {
  return web::Route{.name = "oidc_backchannel_logout_callback", .method = web::Method::Post,
                    .uri = "/logout/callback", .handler = backchannel_logout};
}

}  // namespace tovek::http::oidc
