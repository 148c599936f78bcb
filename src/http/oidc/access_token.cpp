#include "http/oidc/access_token.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "http/oidc/blocking_job.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/session/authenticated_session.hpp"
#include "log/log.hpp"
#include "web/web.hpp"

namespace tovek::http::oidc {
namespace {

constexpr const char* TARGET = "tovek::http::oidc";

// What serialises the renewals of one session; `renewals` counts them, so that a request that
// waited can tell a renewal happened meanwhile, and `renewed` (under the mutex) is the token that
// renewal brought, which such a request answers with its own lifetime.
struct RenewalGate {
  std::mutex mutex;
  std::atomic<uint64_t> renewals{0};
  std::optional<AccessToken> renewed;
};

// The gate of each session with a request in flight; a session's gate lives as long as a request
// holds it.
std::shared_ptr<RenewalGate> gate_of(const session::Uuid& uuid) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<RenewalGate>> gates;
  std::lock_guard guard(lock);
  const std::string key = uuid.to_string();
  if (auto gate = gates[key].lock()) return gate;
  std::erase_if(gates, [](const auto& g) { return g.second.expired(); });
  auto gate = std::make_shared<RenewalGate>();
  gates[key] = gate;
  return gate;
}

Expected<TovekOIDCTokens, Error> request_token_refresh(const ProviderClient& client, const std::string& refresh_token) {
  if (!client.metadata().token_endpoint) {
    TLOG_DEBUG(TARGET, "Failed to build refresh token request: the provider metadata names no token endpoint");
    return make_unexpected(Error("Failed to build refresh token request."));
  }
  auto http = build_http_client();
  if (!http) {
    TLOG_DEBUG(TARGET, "Failed to build HTTP client: {}", http.error().report());
    return make_unexpected(Error("Failed to build HTTP client."));
  }
  auto answer = client.refresh(*http, refresh_token);
  if (!answer) {
    TLOG_DEBUG(TARGET, "Failed to get token response: {}", answer.error().report());
    return make_unexpected(Error("Failed to get token response."));
  }
  auto access = AccessToken::from_token_response(answer->access_token, answer->expires_in);
  if (!access) {
    TLOG_DEBUG(TARGET, "Failed to get access token from token response: {}", access.error().message());
    return make_unexpected(Error("Failed to get access token from token response."));
  }
  if (!answer->refresh_token) return make_unexpected(Error("Failed to get refresh token from token response."));
  return TovekOIDCTokens{std::move(*access), std::move(*answer->refresh_token)};
}

Expected<TovekOIDCTokens, Error> refresh_oidc_tokens(const ProviderClient& client, const TovekOIDCTokens& tokens) {
  auto renewed = request_token_refresh(client, tokens.refresh_token);
  if (!renewed) {
    TLOG_DEBUG(TARGET, "Failed to refresh access token: {}", renewed.error().message());
    return make_unexpected(Error("Failed to refresh access token."));
  }
  return renewed;
}

std::optional<TovekOIDCTokens> stored_tokens(const session::SessionState& state) {
  auto s = state.read();
  if (!s->tovek_oidc_session) return std::nullopt;
  return s->tovek_oidc_session->tokens;
}

// The token to hand out now (renewed when needed) and the session's stored token marked as handed
// out; none when the session has no tokens left; an error when the renewal failed. Blocks: it
// holds the session's gate across the provider's answer.
struct Choice {
  std::optional<AccessToken> token;
  std::optional<Error> failure;
};

Choice choose_token(session::SessionState& state, RenewalGate& gate, uint64_t seen_renewals, const ProviderClient& client) {
  std::lock_guard renewing(gate.mutex);
  auto tokens = stored_tokens(state);
  if (!tokens) return {};
  AccessToken chosen = tokens->access_token;
  if (gate.renewals.load() != seen_renewals && gate.renewed) {
    chosen = *gate.renewed;
  } else if (access_token_expired(tokens->access_token)) {
    TLOG_DEBUG(TARGET, "Access token expired. Trying to refresh it.");
    auto renewed = refresh_oidc_tokens(client, *tokens);
    if (!renewed) return {std::nullopt, renewed.error()};
    chosen = renewed->access_token;
    auto s = state.write();
    if (s->tovek_oidc_session)
      s->tovek_oidc_session->tokens = *renewed;
    else
      TLOG_WARN("tovek::http::session", "Tovek OIDC session not found when trying to set tokens.");
    gate.renewed = chosen;
    gate.renewals.fetch_add(1);
  }
  auto s = state.write();
  if (s->tovek_oidc_session && s->tovek_oidc_session->tokens)
    s->tovek_oidc_session->tokens->access_token.expires_in = std::chrono::seconds::zero();
  return {std::move(chosen), std::nullopt};
}

web::Task<web::Outcome<web::Response>> access_token(web::Request& req) {
  WEB_TRY(session, co_await session::AuthenticatedSession::from_request(req));
  WEB_TRY(lock, web::State<OIDCClientLock>::from_request(req));
  auto client = co_await get_or_refresh_client(*lock);
  if (!client) {
    TLOG_DEBUG(TARGET, "get_or_refresh_client: {}", client.error().message());
    co_return web::error(web::status::Unauthorized);
  }
  if (!stored_tokens(*session.state())) {
    TLOG_ERROR(TARGET, "Failed to get access token from session data, log out user.");
    session.logout();
    co_return web::error(web::status::Unauthorized);
  }
  auto gate = gate_of(session.uuid());
  const uint64_t seen = gate->renewals.load();
  auto job = [state = session.state(), gate, seen, provider = client->client] {
    return choose_token(*state, *gate, seen, provider);
  };
  Choice choice = co_await on_blocking_pool(std::move(job));
  if (choice.failure) {
    TLOG_ERROR(TARGET, "Failed to refresh access token: {}", choice.failure->message());
    session.logout();
    co_return web::error(web::status::Unauthorized);
  }
  if (!choice.token) {
    TLOG_ERROR(TARGET, "Failed to get access token from session data, log out user.");
    session.logout();
    co_return web::error(web::status::Unauthorized);
  }
  auto body = choice.token->to_json();
  if (!body) {
    TLOG_ERROR(TARGET, "Failed to write the access token: {}", body.error().message());
    co_return web::error(web::status::InternalServerError);
  }
  auto answer = web::Response::json(std::move(*body));
  answer.set_header("Cache-Control", "no-store");
  co_return answer;
}

}  // namespace

bool access_token_expired(const AccessToken& token, std::chrono::system_clock::time_point now) {
  auto elapsed = now > token.issue_time ? now - token.issue_time : std::chrono::system_clock::duration::zero();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  TLOG_DEBUG(TARGET, "Access token expires in: {}, elapsed: {}", token.expires_in.count(), whole.count());
  // The lifetime is whole seconds: beyond it once the whole seconds pass it, or equal it with more.
  return whole > token.expires_in || (whole == token.expires_in && elapsed > whole);
}

web::Route oidc_access_token() {
  return web::Route{.name = "oidc_access_token", .method = web::Method::Get, .uri = "/accessToken",
                    .handler = access_token};
}

}  // namespace tovek::http::oidc
