#pragma once
// One renewal of a session's access token at a time. Requests of one session that ask for a token
// while a renewal is in progress wait for it and answer the token it brought, rather than each
// spending the rotating refresh token (the provider would refuse the second and the session would
// be logged out).
//
// A request takes its ticket when it arrives; a renewal completed after that ticket is one the
// request waited for. A request that arrives after a renewal is complete finds that renewal's token
// already handed out, and renews again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "http/oidc/oidc_tokens.hpp"
#include "http/session/session_store.hpp"
#include "http/session/uuid.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

// The token to hand out, or why the renewal failed; neither when the session holds no tokens.
struct TokenChoice {
  std::optional<AccessToken> token;
  std::optional<Error> failure;
};

// A new pair of tokens from the provider, for the stored pair.
using RenewTokens = std::function<Expected<TovekOIDCTokens, Error>(const TovekOIDCTokens&)>;

class RenewalGate {
 public:
  // Taken by a request when it arrives, before it waits for the gate.
  uint64_t ticket() const { return renewals_.load(); }

  // Under the gate: the token that a renewal completed since `ticket` brought; else the stored
  // token while it is valid and not yet handed out; else a new pair from `renew`, stored in the
  // session. The stored token is then marked as handed out (a lifetime of zero). Blocks while it
  // waits for the gate and while `renew` runs.
  TokenChoice choose(session::SessionState& state, uint64_t ticket, const RenewTokens& renew);

 private:
  std::mutex mutex_;
  std::atomic<uint64_t> renewals_{0};
  std::optional<AccessToken> renewed_;  // the last renewal's token as it came (under mutex_)
};

// The gate of a session; it lives as long as a request holds it.
std::shared_ptr<RenewalGate> renewal_gate_of(const session::Uuid& session);

}  // namespace tovek::http::oidc
