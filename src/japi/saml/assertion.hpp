#pragma once
// The platform's validation of a SAML response and the assertion it hands back. Each validation
// runs in an IdP context of its own, which is terminated before the validation returns.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "japi/japi.hpp"

namespace tovek::japi::saml {

// A validated assertion; freed with jurix_saml_assertion_free when dropped, once.
class Assertion {
 public:
  explicit Assertion(uint64_t value) : value_(value) {}
  Assertion(Assertion&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  Assertion& operator=(Assertion&& other) noexcept {
    if (this != &other) {
      free();
      value_ = std::exchange(other.value_, 0);
    }
    return *this;
  }
  Assertion(const Assertion&) = delete;
  Assertion& operator=(const Assertion&) = delete;
  ~Assertion() { free(); }

  uint64_t value() const { return value_; }
  void free();

 private:
  uint64_t value_;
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
