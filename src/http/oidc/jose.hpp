#pragma once
// A provider's signing keys (its JSON Web Key Set) and the check of a signed token against them,
// with cjose doing the cryptography. The policy is ours: only asymmetric algorithms that the
// caller allows (never "none", never an HMAC that a public key could be abused as the secret
// of), and the key chosen by "kid", kind and curve, so that no key of the wrong kind is tried.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/oidc/jws.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

class JwkSet {
 public:
  struct Key;

  // The keys of a JWK Set document {"keys": [...]}. Keys that cannot check a signature here are
  // left out: encryption keys ("use" other than "sig"), kinds other than RSA and EC, and keys
  // that do not import. A document that is not a JSON object with a "keys" array is an error.
  static Expected<JwkSet, std::string> parse(std::string_view document);
  JwkSet() = default;

  std::size_t size() const { return keys_.size(); }
  const std::vector<std::shared_ptr<const Key>>& keys() const { return keys_; }

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// The asymmetric algorithms this server can check.
bool is_supported_signature_algorithm(std::string_view alg);

struct JwsError {
  enum class Kind { NoMatchingKey, Invalid };
  Kind kind;
  std::string text;
};

// The token's parts once its signature verifies with a key of `keys`. Its "alg" must be one of
// `allowed` and supported; with a "kid" only keys of that id are candidates; a key's kind (and
// curve) must suit the algorithm, and its own "alg", when it names one, must be the token's.
// No candidate at all is NoMatchingKey (the provider may have rotated its keys); a candidate that
// does not verify is Invalid.
Expected<CompactJws, JwsError> verify_jws(std::string_view token, const JwkSet& keys,
                                         std::span<const std::string> allowed);

}  // namespace tovek::http::oidc
