#pragma once
// The check of an OpenID Connect back-channel logout token (Back-Channel Logout 1.0, 2.6) for a
// registered provider: a JWS signed with one of the provider's keys and an asymmetric algorithm
// it advertises, issued by the provider (iss exactly), for the client (aud), with iat and an exp
// still ahead (a minute's leeway), the back-channel logout event, sub and/or sid, no nonce, and a
// jti not seen before: a token is accepted once.

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace jurix::oidc {

struct LogoutVerdict {
  bool valid = false;
  std::string reason;  // why not, for a token that is not valid
  std::string sub;     // of a valid token (may be empty)
  std::string sid;     // of a valid token (may be empty)
};

// A verdict; an error for a provider that is not registered, or whose keys cannot be fetched.
Result<LogoutVerdict> validate_logout_token(const std::string& token, const std::string& issuer,
                                            const std::string& client_id,
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Forgets the tokens seen (tests).
void clear_seen_logout_tokens();

}  // namespace jurix::oidc
