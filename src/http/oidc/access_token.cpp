/*
 * Answers a logged-in client with its current access token as JSON, renewing it through the
 * provider when the session's renewal gate decides so. The handler obtains the session and the
 * provider client, then runs the gate's choice on the blocking pool, with refresh_oidc_tokens as
 * the callback that performs the exchange. Failure details go to the DEBUG log, while the errors
 * handed upwards carry only general messages.
 */
#include "http/oidc/access_token.hpp"

#include "http/oidc/blocking_job.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/oidc/token_renewal.hpp"
#include "http/session/authenticated_session.hpp"
#include "log/log.hpp"
#include "web/web.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

Expected<TovekOIDCTokens, Error> request_token_refresh(const ProviderClient& client, const std::string& refresh_token) {
  // Checked first, so that no HTTP client is built for a provider that has nowhere to send the
  // request.
  if (!client.metadata().token_endpoint) {
    TLOG_DEBUG(LOG_TARGET, "Failed to build refresh token request: the provider metadata names no token endpoint");
    return make_unexpected(Error("Failed to build refresh token request."));
  }
  auto http = build_http_client();
  if (!http) {
    TLOG_DEBUG(LOG_TARGET, "Failed to build HTTP client: {}", http.error().report());
    return make_unexpected(Error("Failed to build HTTP client."));
  }
  auto answer = client.refresh(*http, refresh_token);
  if (!answer) {
    TLOG_DEBUG(LOG_TARGET, "Failed to get token response: {}", answer.error().report());
    return make_unexpected(Error("Failed to get token response."));
  }
  auto access = AccessToken::from_token_response(answer->access_token, answer->expires_in);
  if (!access) {
    TLOG_DEBUG(LOG_TARGET, "Failed to get access token from token response: {}", access.error().message());
    return make_unexpected(Error("Failed to get access token from token response."));
  }
  // Both tokens are required: an answer without a new refresh token is a failure even when its
  // access token was read, so a caller gets a full pair or an error.
  if (!answer->refresh_token) return make_unexpected(Error("Failed to get refresh token from token response."));
  return TovekOIDCTokens{std::move(*access), std::move(*answer->refresh_token)};
}

Expected<TovekOIDCTokens, Error> refresh_oidc_tokens(const ProviderClient& client, const TovekOIDCTokens& tokens) {
  auto renewed = request_token_refresh(client, tokens.refresh_token);
  if (!renewed) {
    TLOG_DEBUG(LOG_TARGET, "Failed to refresh access token: {}", renewed.error().message());
    return make_unexpected(Error("Failed to refresh access token."));
  }
  return renewed;
}

// The read access to the state ends with this call, so the result describes that moment only.
bool has_tokens(const session::SessionState& state) {
  auto s = state.read();
  return s->tovek_oidc_session && s->tovek_oidc_session->tokens;
}

web::Task<web::Outcome<web::Response>> access_token(web::Request& req) {
  WEB_TRY(session, co_await session::AuthenticatedSession::from_request(req));
  WEB_TRY(lock, web::State<OIDCClientLock>::from_request(req));
  auto client = co_await get_or_refresh_client(*lock);
  // Without a provider client the answer is 401 but the session is kept; the token failures
  // further down log the user out as well.
  if (!client) {
    TLOG_DEBUG(LOG_TARGET, "get_or_refresh_client: {}", client.error().message());
    co_return web::error(web::status::Unauthorized);
  }
  if (!has_tokens(*session.state())) {
    TLOG_ERROR(LOG_TARGET, "Failed to get access token from session data, log out user.");
    session.logout();
    co_return web::error(web::status::Unauthorized);
  }
  auto gate = renewal_gate_of(session.uuid());
  // Taken before the job is queued, so the ticket marks when this request asked, not when a pool
  // thread got round to it.
  const uint64_t ticket = gate->ticket();
  // The job runs on another thread, so it captures its own copies of the state handle, the gate
  // and the client instead of references into this coroutine.
  auto job = [state = session.state(), gate, ticket, provider = client->client] {
    return gate->choose(*state, ticket, [&](const TovekOIDCTokens& t) { return refresh_oidc_tokens(provider, t); });
  };
  TokenChoice choice = co_await on_blocking_pool(std::move(job));
  if (choice.failure) {
    TLOG_ERROR(LOG_TARGET, "Failed to refresh access token: {}", choice.failure->message());
    session.logout();
    co_return web::error(web::status::Unauthorized);
  }
  // The tokens may have gone from the session between the has_tokens check and the job, so their
  // absence is handled here again.
  if (!choice.token) {
    TLOG_ERROR(LOG_TARGET, "Failed to get access token from session data, log out user.");
    session.logout();
    co_return web::error(web::status::Unauthorized);
  }
  auto body = choice.token->to_json();
  // A token that cannot be written as JSON gives 500 and leaves the session in place.
  if (!body) {
    TLOG_ERROR(LOG_TARGET, "Failed to write the access token: {}", body.error().message());
    co_return web::error(web::status::InternalServerError);
  }
  auto answer = web::Response::json(std::move(*body));
  // The body is a credential, so caches are told not to keep it.
  answer.set_header("Cache-Control", "no-store");
  co_return answer;
}

}  // namespace

bool access_token_expired(const AccessToken& token, std::chrono::system_clock::time_point now) {
  // A clock reading earlier than the issue time counts as no time elapsed, which avoids a negative
  // age.
  auto elapsed = now > token.issue_time ? now - token.issue_time : std::chrono::system_clock::duration::zero();
  // With a lifetime of 300 s, an age of 299.9 s or exactly 300 s is still valid. At 300.5 s the
  // whole seconds equal 300 but the age exceeds them, so the token has expired.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  TLOG_DEBUG(LOG_TARGET, "Access token expires in: {}, elapsed: {}", token.expires_in.count(), whole.count());
  // The lifetime is whole seconds: beyond it once the whole seconds pass it, or equal it with more.
  return whole > token.expires_in || (whole == token.expires_in && elapsed > whole);
}

web::Route oidc_access_token() {
  return web::Route{.name = "oidc_access_token", .method = web::Method::Get, .uri = "/accessToken",
                    .handler = access_token};
}

}  // namespace tovek::http::oidc
