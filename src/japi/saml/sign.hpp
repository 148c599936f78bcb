#pragma once
// The platform's signature of an HTTP-Redirect binding query, for a signer name; which key signs
// is the platform's choice for that name.

#include <string>
#include <string_view>

#include "japi/japi.hpp"

namespace tovek::japi::saml {

// The Signature parameter's text for `text` (the query pairs up to and with SigAlg). The platform
// is told the length in 16 bits: a longer text is refused (code 0) rather than signed in part.
JResult<std::string> sign_authn_request(std::string_view text, std::string_view name);

}  // namespace tovek::japi::saml
