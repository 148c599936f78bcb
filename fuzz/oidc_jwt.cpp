// Signed tokens from outside (ID tokens, back-channel logout tokens): the compact-JWS reader, the
// claim reader and the signature check against a fixed key set. The seed "signed" is a token that
// verifies with that key.
//
// Properties: whatever the claim reader or the signature check accepts has the compact shape;
// each base64url part that decodes encodes back to the same text (one text per byte string).

#include <string>

#include "fuzz_support.hpp"
#include "http/oidc/claims.hpp"
#include "http/oidc/jose.hpp"
#include "http/oidc/jws.hpp"
#include "util/base64.hpp"

namespace {

using namespace tovek::http::oidc;

const JwkSet& keys() {
  static const JwkSet set = *JwkSet::parse(R"json({"keys":[{"kty":"RSA","n":"v1H1EEKQavU3rJnzTjjIseReH-jj2L_-8Y-iTGNjWE_IHNlHXntBMUTQNiS8_CHo5Gmxa-0-6AAYYpZ1FKxoff0BXSdBEuS_qytrlDLDtu1r5pYsCsPtfUtkrY73q5baTCAA-6UTy5zJ6Gu55Q00kKV9lYkwTritkbr7j3F2VAzsfA3FhHLGNcNNtlkoSak5QE-crAPBw4mT6bRenj5qou5lBXsF8h8qkhiN0fjMqRQQWu-lYHKs8i5X_cWFLciSTgbr44FpktOchOM9HpUGKcpXlNaaUBgef1QF-N4bkTMq_W6Mx5eVaXIQopdRlPZYEg0YiXQQcSE17h-y8fRX-w","e":"AQAB","kid":"fuzz-1","use":"sig","alg":"RS256"}]})json");
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token = tovek::fuzz::text(data, size);
  const bool shaped = split_compact_jws(token).has_value();
  if (decode_logout_token_claims(token)) FUZZ_CHECK(shaped);
  if (decode_id_token_claims(token)) FUZZ_CHECK(shaped);
  static const std::string allowed[] = {"RS256", "PS256", "ES256"};
  if (verify_jws(token, keys(), allowed)) FUZZ_CHECK(shaped);
  for (std::size_t start = 0; start <= token.size();) {
    const std::size_t dot = std::min(token.find('.', start), token.size());
    const std::string_view part = token.substr(start, dot - start);
    if (auto bytes = tovek::base64::decode_url(part)) FUZZ_CHECK(tovek::base64::encode_url(*bytes) == part);
    start = dot + 1;
  }
  return 0;
}
