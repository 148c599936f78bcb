#pragma once
// Reading the provider's session identifier from a token whose signature and validity were
// established elsewhere: the ID token after its verification, the back-channel logout token after
// the platform validated it. Nothing here checks a signature or a time.

#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

// What the claim reader demands of a token beyond its shape (three base64url parts, a JSON
// object as header and as payload).
struct ClaimsValidation {
  std::span<const std::string_view> algorithms;  // the header's "alg" must name one of these
  bool require_exp = true;                       // "exp" must be a non-negative whole number
};
extern const ClaimsValidation CLAIMS_VALIDATION;

struct IdTokenClaims {
  std::string sub;
  std::string sid;  // present, possibly empty
};
struct LogoutClaims {
  std::string sub;
  std::string sid;
};

// "sub" and "sid" must be strings; either named twice, or either missing, fails.
Expected<IdTokenClaims, Error> decode_id_token_claims(std::string_view token,
                                                      const ClaimsValidation& validation = CLAIMS_VALIDATION);
Expected<LogoutClaims, Error> decode_logout_token_claims(std::string_view token,
                                                         const ClaimsValidation& validation = CLAIMS_VALIDATION);

// The provider's session: "sid", or "sub" when "sid" is empty.
template <class Claims>
const std::string& oidc_session_id(const Claims& c) {
  return c.sid.empty() ? c.sub : c.sid;
}

// IdTokenClaims { sub: "…", sid: "…" } and the same for LogoutClaims.
std::string debug(const IdTokenClaims& c);
std::string debug(const LogoutClaims& c);

}  // namespace tovek::http::oidc
