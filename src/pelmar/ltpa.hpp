#pragma once
// The LTPA configurations of the directory: the LTPAConfig documents that apply to this server
// and serve a given single-sign-on cookie, each turned into the keys that open and check its
// tokens.
//
// Of a document's RSA key only the public half is kept. The private exponent is read to prove the
// numbers form a key (the prime factors are recovered and the whole key validated), then dropped:
// this server only checks tokens and never signs one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "japi/japi.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovek::pelmar {

// An RSA public key (n, e); copies share one immutable key object, usable from any thread.
class RsaPublicKey {
 public:
  // The key of the big-endian modulus and public exponent; none when they form no key.
  static std::optional<RsaPublicKey> from_numbers(std::string_view n, std::string_view e);

  // The modulus, big-endian without leading zeros; its length is the length of every signature.
  const std::string& modulus() const { return modulus_; }
  // Whether `signature` is an RSASSA-PKCS1-v1_5 signature with SHA-1 whose DigestInfo holds the
  // 20 bytes `digest`. The signature must be exactly as long as the modulus and below it.
  bool verify_sha1(std::string_view digest, std::string_view signature) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string modulus_;
};

// The layout of a document's decoded RSA key data: d (128 bytes), e (3), n (128), each unsigned
// big-endian.
inline constexpr std::size_t LTPA_RSA_DATA_SIZE = 259;
// The public key of that layout when n, e and d form a valid RSA key (the primes recovered from
// them and every relation of the key checked), else none.
std::optional<RsaPublicKey> ltpa_rsa_key(std::string_view data);

// One usable LTPA configuration document.
struct LtpaTokenConfig {
  RsaPublicKey rsa_key;
  std::string token_domain;           // never empty
  std::array<uint8_t, 16> aes_key{};  // the AES-128 key of the tokens, also their IV
};

// What LTPA_LOOKUP_CACHE keeps for a cookie name: the usable configurations in the order the
// search found their documents. Immutable once made, so a request shares it instead of copying.
struct LtpaConfigs {
  std::vector<LtpaTokenConfig> list;
};

// The directory's LTPAConfig documents that list this server and serve `cookie_name` (their
// Ltpa_WSToken2CookieName is empty or that name). Unusable documents are skipped with a log line;
// a failure of the platform fails the whole search.
japi::JResult<std::vector<LtpaTokenConfig>> find_ltpa_configs(std::string_view cookie_name);

}  // namespace tovek::pelmar
