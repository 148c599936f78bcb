/*
 * Has the platform validate a SAML response and reads text fields from the resulting assertion.
 * validate_saml_assertion creates a context for the one call and returns an owning Assertion,
 * which get_assertion_field then queries through a buffer supplied by the caller.
 */
#include "japi/saml/assertion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "japi/saml/idp_context.hpp"
#include "jurixlib.h"

namespace tovek::japi::saml {

void Assertion::release(uint64_t value) noexcept {
  // The platform's free function takes the handle's address, so it gets a local copy.
  JASSERTION a = value;
  jurix_saml_assertion_free(&a);
}

std::string_view debug_text(AssertionField field) {
  switch (field) {
    case AssertionField::Username: return "Username";
  }
  return "Unknown";
}

JResult<Assertion> validate_saml_assertion(std::string_view host, std::string_view response) {
  const std::string name = string_to_jmbcs(host);
  JASSERTION handle = 0;
  JSTATUS status = 0;
  {
    auto context = IdpContext::create();
    if (!context) return make_unexpected(context.error());
    status = jurix_saml_validate_response(reinterpret_cast<const uint8_t*>(response.data()),
                                          static_cast<uint32_t>(response.size()), 0, name.c_str(), 0, &handle,
                                          context->handle());
  }  // the context ends here, before anyone reads the assertion
  // Ownership is taken before the status is examined, so both outcomes go through the same
  // release.
  Assertion assertion(handle);  // freed on return when the call failed but left one
  if (status != 0)
    return make_unexpected(JurixError::from_status(status).with_message("Failed to validate saml assertion."));
  return assertion;
}

JResult<std::string> get_assertion_field(const Assertion& assertion, AssertionField field, std::span<char> buffer) {
  // An empty buffer is refused first, because size() - 1 would wrap around below.
  if (buffer.empty()) return make_unexpected(JurixError{}.with_message("No buffer for the assertion field."));
  std::fill(buffer.begin(), buffer.end(), '\0');
  uint32_t length = 0;
  const JSTATUS status = jurix_saml_assertion_field(assertion.value(), static_cast<uint16_t>(field),
                                                    static_cast<uint32_t>(buffer.size() - 1), buffer.data(), &length);
  if (status != 0)
    return make_unexpected(JurixError::from_status(status).with_message(
        fmt::format("Failed to get field({}) from saml assertion.", debug_text(field))));
  // With a 256-byte buffer the platform may write 255 bytes. A reported length of 300 is therefore
  // read as 255.
  return jmbcs_to_string(buffer.data(), std::min<uint32_t>(length, static_cast<uint32_t>(buffer.size() - 1)));
}

}  // namespace tovek::japi::saml
