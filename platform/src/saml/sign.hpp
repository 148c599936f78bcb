#pragma once
// Signatures of HTTP-Redirect binding messages: RSA-SHA256 (PKCS #1 v1.5) over the query text as
// given, with the signing key of the signer name, in standard base64 as the Signature parameter
// carries it.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jurix::saml {

Result<std::string> sign_redirect_query(std::string_view signer, std::string_view query);

}  // namespace jurix::saml
