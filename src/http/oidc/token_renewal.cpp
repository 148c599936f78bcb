#include "http/oidc/token_renewal.hpp"

#include <map>
#include <string>

#include "http/oidc/access_token.hpp"
#include "log/log.hpp"

namespace tovek::http::oidc {
namespace {

std::optional<TovekOIDCTokens> stored_tokens(const session::SessionState& state) {
  auto s = state.read();
  if (!s->tovek_oidc_session) return std::nullopt;
  return s->tovek_oidc_session->tokens;
}

// A zero lifetime is the hand-out mark. The validity rule alone would let such a token go out
// again, with no lifetime left, while no time has passed since its issue time on the wall clock
// (the same clock reading, or a clock set back); the mark means the next request renews.
bool handed_out(const AccessToken& token) { return token.expires_in <= std::chrono::seconds::zero(); }

}  // namespace

TokenChoice RenewalGate::choose(session::SessionState& state, uint64_t ticket, const RenewTokens& renew) {
  std::lock_guard renewing(mutex_);
  auto tokens = stored_tokens(state);
  if (!tokens) return {};
  AccessToken chosen = tokens->access_token;
  // The renewal this request waited for: its token as it came, not the stored record, which that
  // renewal has marked as handed out by now.
  if (renewals_.load() != ticket && renewed_) {
    chosen = *renewed_;
  } else if (access_token_expired(tokens->access_token) || handed_out(tokens->access_token)) {
    TLOG_DEBUG("tovek::http::oidc", "Access token expired. Trying to refresh it.");
    auto renewed = renew(*tokens);
    if (!renewed) return {std::nullopt, renewed.error()};
    chosen = renewed->access_token;
    auto s = state.write();
    if (s->tovek_oidc_session)
      s->tovek_oidc_session->tokens = std::move(*renewed);
    else
      TLOG_WARN("tovek::http::session", "Tovek OIDC session not found when trying to set tokens.");
    renewed_ = chosen;
    renewals_.fetch_add(1);
  }
  auto s = state.write();
  if (s->tovek_oidc_session && s->tovek_oidc_session->tokens)
    s->tovek_oidc_session->tokens->access_token.expires_in = std::chrono::seconds::zero();
  return {std::move(chosen), std::nullopt};
}

std::shared_ptr<RenewalGate> renewal_gate_of(const session::Uuid& session) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<RenewalGate>> gates;
  std::lock_guard guard(lock);
  const std::string key = session.to_string();
  if (auto gate = gates[key].lock()) return gate;
  std::erase_if(gates, [](const auto& g) { return g.second.expired(); });
  auto gate = std::make_shared<RenewalGate>();
  gates[key] = gate;
  return gate;
}

}  // namespace tovek::http::oidc
