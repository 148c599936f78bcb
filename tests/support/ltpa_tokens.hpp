#pragma once
// Keys and tokens of an LTPA domain for tests, made the way another server of the domain makes
// them: a fresh RSA-1024 key and AES key, the key data of an LTPAConfig document, and tokens whose
// every layer a test can change.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pelmar/ltpa.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovek::test {

class LtpaKeys {
 public:
  LtpaKeys();  // a fresh key pair and AES key

  const std::array<uint8_t, 16>& aes() const { return aes_; }
  const pelmar::RsaPublicKey& public_key() const { return public_; }
  // The document items: base64 of the AES key, base64 of d (128) | e (3) | n (128).
  std::string aes_data() const;
  std::string rsa_data() const;
  // The 259 bytes of the RSA key data.
  std::string rsa_layout() const;

  // The signature bytes over `body`: RSASSA-PKCS1-v1_5, SHA-1, of the 20 bytes SHA-1(body).
  std::string sign(std::string_view body) const;
  // `plaintext` encrypted with the AES key as key and IV, PKCS#7-padded, in base64.
  std::string seal(std::string_view plaintext) const;
  // The same without padding: `plaintext` must be a whole number of 16-byte blocks.
  std::string seal_raw(std::string_view plaintext) const;
  // A whole token: body "%" middle "%" base64(sign(body)), sealed.
  std::string token(std::string_view body, std::string_view middle = "0") const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::array<uint8_t, 16> aes_{};
  pelmar::RsaPublicKey public_;
};

// A token body for `user` (the "u" value after its realm, such as "CN=Jane Doe,O=Example") that
// expires `seconds` from now.
std::string ltpa_body(std::string_view user, long long seconds = 3600);

}  // namespace tovek::test
