#pragma once
// SamlForm: the fields of an identity provider's answer, from a form body (HTTP-POST binding) or a
// query (HTTP-Redirect binding). Names compare without regard to ASCII case and the first value
// counts; a lenient reading skips other fields, a strict one refuses them and repeated ones.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "web/forms.hpp"
#include "web/outcome.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::japi::saml {

struct SamlForm {
  std::string saml_response;               // SAMLResponse, required
  std::optional<std::string> relay_state;  // RelayState
};

// The record, or every form error found (missing, unexpected or duplicate fields).
Expected<SamlForm, std::vector<std::string>> saml_form(const web::FormFields& fields, web::FormMode mode);

// The request body read leniently: the form guard's own status when the body is no form (415 or
// 413, ...), error 422 when the record cannot be made.
web::Outcome<SamlForm> saml_form_from_body(const web::Request& req);
// The route's remaining query fields: forward 422 when they do not make a record, each form error
// written at INFO.
web::Outcome<SamlForm> saml_form_from_query(const web::Request& req, web::FormMode mode);

// What the decoder says of a SAMLResponse that is no strict base64, for the log.
inline constexpr std::string_view NOT_BASE64 =
    "not base64 of the standard alphabet with canonical padding (no blanks or line breaks)";

// The bytes of a posted SAMLResponse: an empty text, or one that starts with "<", is an XML
// document posted as it is; anything else must be strict base64. The bytes are what the identity
// provider signed, unchanged.
Expected<std::string, std::string_view> saml_response_bytes(std::string_view value);

}  // namespace tovek::japi::saml
