#pragma once
// The checks of a SAML response posted to this server's assertion consumer. A response passes only
// when it is one samlp:Response holding exactly one saml:Assertion, signed by the identity provider
// of the host (the Response, the Assertion or both; every signature there must verify), and when
// that assertion is for this server, now, and from a successful login. Its data is read from the
// same element the signature covers, found once.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "saml/catalogue.hpp"

namespace jurix::saml {

// Leeway for the clocks of this server and the identity provider.
inline constexpr int64_t kClockSkewMicros = 180LL * 1000 * 1000;

struct CheckedAssertion {
  std::string name_id;       // the Subject's NameID
  std::string assertion_id;  // its ID attribute
  int64_t expires = 0;       // microseconds since 1970: after this the assertion is refused anyway
};

// `now` in microseconds since 1970 UTC.
Result<CheckedAssertion> check_response(std::string_view bytes, const IdpEntry& idp, int64_t now);

// An xs:dateTime in UTC ("2024-05-06T07:08:09Z", with optional fractional seconds) as
// microseconds since 1970; none for any other form.
std::optional<int64_t> parse_utc_time(std::string_view text);

}  // namespace jurix::saml
