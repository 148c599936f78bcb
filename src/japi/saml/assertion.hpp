#pragma once
// The platform's validation of a SAML response and the assertion it hands back. Each validation
// runs in an IdP context of its own, which is terminated before the validation returns.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "japi/handle.hpp"
#include "japi/japi.hpp"

namespace tovek::japi::saml {

// A validated assertion; freed with jurix_saml_assertion_free when dropped, once.
class Assertion {
 public:
  explicit Assertion(uint64_t value) : value_(value) {}

  uint64_t value() const { return value_.get(); }
  void free() { value_.reset(); }

 private:
  static void release(uint64_t value) noexcept;
  Handle<uint64_t, &Assertion::release> value_;
};

// The fields of an assertion that the platform gives out.
enum class AssertionField : uint16_t {
  Username = 3,
};
std::string_view debug_text(AssertionField field);  // "Username"

// Validates `response` (the bytes as posted, decoded) for the identity provider of `host` (the
// request's host without its port). The error of IdpContext::create unchanged, or the platform's
// status with the message "Failed to validate saml assertion.".
JResult<Assertion> validate_saml_assertion(std::string_view host, std::string_view response);

// The field's text: the platform writes at most buffer.size() - 1 bytes into the zero-filled
// buffer. A length reported beyond the buffer is never read past it.
JResult<std::string> get_assertion_field(const Assertion& assertion, AssertionField field, std::span<char> buffer);

}  // namespace tovek::japi::saml
