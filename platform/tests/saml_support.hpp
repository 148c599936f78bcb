#pragma once
// SAML responses for the tests, made and signed here as an identity provider makes them: RSA keys
// with self-signed certificates, and responses built from a few fields, signed with xmlsec over
// the Response, the Assertion or both.

#include <cstdint>
#include <string>

namespace jurix::test {

// An RSA key and a self-signed certificate for it, both PEM.
struct TestKeys {
  std::string key_pem;
  std::string cert_pem;
  static TestKeys make(const std::string& common_name);
};

inline constexpr const char* kSamlSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

struct ResponseSpec {
  std::string response_id = "_resp1";
  std::string assertion_id = "_asrt1";
  std::string issuer;
  std::string destination;  // of the Response
  std::string recipient;    // of the bearer confirmation
  std::string audience;
  std::string name_id = "Jane Doe";  // inserted as it is (may hold markup)
  std::string status = kSamlSuccess;
  int64_t not_before = -60;          // seconds from now
  int64_t not_on_or_after = 300;     // seconds from now
  bool sign_assertion = true;
  bool sign_response = false;
  // What the assertion's signature names ("" = the assertion itself).
  std::string assertion_reference;
  std::string signature_method = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  std::string digest_method = "http://www.w3.org/2001/04/xmlenc#sha256";
  std::string before_assertion;  // XML placed in the Response before and after the Assertion
  std::string after_assertion;
};

// The response signed with `keys` (the certificate goes into KeyInfo, as IdPs send it).
std::string signed_response(const ResponseSpec& spec, const TestKeys& keys);

// An xs:dateTime for now + `offset` seconds.
std::string utc_time(int64_t offset);

}  // namespace jurix::test
