// An identity provider's answer as a post-back brings it: the input's first line is the
// Content-Type, the rest the body, read with the form limits into the answer's fields both ways
// the routes read them, and its SAMLResponse turned into the bytes that go to validation.
//
// Properties: a lenient reading succeeds exactly when a field named SAMLResponse (in any case)
// is there, and holds the first such value; a strict reading accepts only what the lenient one
// reads alike; and decoded bytes have exactly one text, the one that was posted.

#include <string>

#include "fuzz_support.hpp"
#include "japi/saml/saml_form.hpp"
#include "util/base64.hpp"
#include "web/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovek::japi::saml::saml_form;
  auto [content_type, body] = tovek::fuzz::split_line(tovek::fuzz::text(data, size));
  auto fields = tovek::web::parse_form_body(content_type, body, false, tovek::web::FormLimits{});
  if (!fields) return 0;

  auto lenient = saml_form(*fields, tovek::web::FormMode::Lenient);
  const auto response = fields->first_icase("SAMLResponse");
  FUZZ_CHECK(lenient.has_value() == response.has_value());
  if (!lenient) return 0;
  FUZZ_CHECK(lenient->saml_response == *response);
  FUZZ_CHECK(lenient->relay_state == fields->first_icase("RelayState"));

  if (auto strict = saml_form(*fields, tovek::web::FormMode::Strict)) {
    FUZZ_CHECK(strict->saml_response == lenient->saml_response);
    FUZZ_CHECK(strict->relay_state == lenient->relay_state);
  }

  const std::string& value = lenient->saml_response;
  auto bytes = tovek::japi::saml::saml_response_bytes(value);
  if (value.empty() || value.front() == '<') {
    FUZZ_CHECK(bytes && *bytes == value);
  } else if (bytes) {
    FUZZ_CHECK(tovek::base64::encode(*bytes) == value);
  }
  return 0;
}
