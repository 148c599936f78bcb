// The ID-token check: one row per rule, with real signatures and the usual forgeries.
#include <gtest/gtest.h>

#include "http/oidc/provider.hpp"
#include "support/jwt.hpp"

namespace tovek::http::oidc {
namespace {

using nlohmann::json;
using test::SigningKey;

// Signs ID tokens with real RSA and EC keys and checks how a provider client judges them. A row
// starts from claims that pass, changes one thing, and expects acceptance, an invalid token or a
// missing key. The last two are kept apart because a missing key can be cured by fetching the key
// set again, which the login does. A second test covers which keys the set takes in.
const SigningKey& rsa() {
  static const SigningKey k = SigningKey::rsa("rsa-1");
  return k;
}
const SigningKey& ec() {
  static const SigningKey k = SigningKey::ec256("ec-1");
  return k;
}

// The key set holds both keys whatever algorithms are passed, so a refusal of ES256 by an
// RS256-only client comes from the algorithm list and not from a missing key.
ProviderClient client(std::vector<std::string> algorithms) {
  ProviderMetadata m{"https://idp.test", "https://idp.test/auth", "https://idp.test/token", "https://idp.test/jwks",
                     std::nullopt, std::move(algorithms), {"client_secret_basic"}};
  auto keys = JwkSet::parse(test::jwks_of({&rsa(), &ec()}));
  EXPECT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 2u);
  return ProviderClient(std::move(m), std::move(*keys), {"web", "secret", "https://t/login/callback"});
}

json claims() {
  return {{"iss", "https://idp.test"}, {"aud", "web"}, {"sub", "jane"}, {"sid", "s1"},
          {"nonce", "n-1"},            {"iat", test::unix_now()}, {"exp", test::unix_now() + 300}};
}

// The expected nonce is `n-1` throughout. The issuer must match exactly, so a trailing slash
// fails. With several audiences `azp` has to name the client. An expiry 30 s ago still passes and
// one 120 s ago does not, so the leeway lies between.
TEST(IdToken, EachRuleOfTheCheck) {
  // HS256 and none are listed on purpose: their rows must be refused even though the provider
  // advertises them.
  const auto rs = client({"RS256", "ES256", "HS256", "none"});
  const auto rs_only = client({"RS256"});
  // Used as an HMAC secret below. The public key is known to everyone, so a check that let the
  // token choose HS256 would accept it.
  const std::string public_key_text = rsa().public_jwk().dump();
  const std::string good = rsa().sign(claims());
  std::string tampered = good;
  // The fifth character after the first dot belongs to the payload; flipping its lowest bit leaves
  // the signature over a different text.
  tampered[tampered.find('.') + 5] ^= 1;

  struct Case {
    const char* what;
    // A reference, so both clients have to outlive the table.
    const ProviderClient& provider;
    std::string token;
    const char* expected;  // "ok", "invalid" or "no key"
  } cases[] = {
      {"good RS256", rs, good, "ok"},
      {"good ES256", rs, ec().sign(claims()), "ok"},
      {"ES256 not advertised", rs_only, ec().sign(claims()), "invalid"},
      {"alg none", rs, test::unsigned_token(claims(), "rsa-1"), "invalid"},
      {"HS256 keyed with the public key", rs, test::hmac_token(public_key_text, claims(), "rsa-1"), "invalid"},
      {"payload changed after signing", rs, tampered, "invalid"},
      {"wrong nonce", rs, rsa().sign(test::with_claim(claims(), "nonce", "n-2")), "invalid"},
      {"no nonce", rs, rsa().sign(test::with_claim(claims(), "nonce", nullptr)), "invalid"},
      {"wrong issuer", rs, rsa().sign(test::with_claim(claims(), "iss", "https://idp.test/")), "invalid"},
      {"audience without the client", rs, rsa().sign(test::with_claim(claims(), "aud", "other")), "invalid"},
      {"two audiences, no azp", rs, rsa().sign(test::with_claim(claims(), "aud", {"web", "other"})), "invalid"},
      {"two audiences, azp the client", rs, rsa().sign(test::with_claim(test::with_claim(claims(), "aud", {"web", "other"}), "azp", "web")), "ok"},
      {"azp another client", rs, rsa().sign(test::with_claim(claims(), "azp", "other")), "invalid"},
      {"expired within the leeway", rs, rsa().sign(test::with_claim(claims(), "exp", test::unix_now() - 30)), "ok"},
      {"expired beyond the leeway", rs, rsa().sign(test::with_claim(claims(), "exp", test::unix_now() - 120)), "invalid"},
      {"no expiry", rs, rsa().sign(test::with_claim(claims(), "exp", nullptr)), "invalid"},
      {"issued in the future", rs, rsa().sign(test::with_claim(claims(), "iat", test::unix_now() + 600)), "invalid"},
      {"no subject", rs, rsa().sign(test::with_claim(claims(), "sub", nullptr)), "invalid"},
      {"unknown kid", rs, rsa().sign(claims(), {{"kid", "rsa-2"}}), "no key"},
      {"RSA kid with an EC algorithm", rs, ec().sign(claims(), {{"kid", "rsa-1"}}), "no key"},
  };
  for (const auto& c : cases) {
    auto r = c.provider.verify_id_token(c.token, "n-1");
    const std::string got = r ? "ok" : r.error().kind == IdTokenError::Kind::NoMatchingKey ? "no key" : "invalid";
    EXPECT_EQ(got, c.expected) << c.what << (r ? "" : ": " + r.error().text);
  }
}

// An entry that cannot be used is skipped without spoiling the set: of the seven here only the RSA
// key stays. The EC key is dropped for its encryption use, Ed25519 for its type, and the others
// because they are malformed.
TEST(IdToken, KeySetKeepsOnlySigningKeysItCanUse) {
  json doc = {{"keys",
               {rsa().public_jwk(), test::with_claim(ec().public_jwk(), "use", "enc"),
                {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},
                {{"kty", "RSA"}, {"n", "!!"}, {"e", "AQAB"}},
                // An '=' inside a member: the key library would stop at it on a lone sextet.
                {{"kty", "RSA"}, {"n", "v1H1E=EKQavU"}, {"e", "AQAB"}},
                {{"kty", "EC"}, {"crv", "P-256"}, {"x", "AQABA=AQ"}, {"y", "AQAB"}},
                "not a key"}}};
  auto keys = JwkSet::parse(doc.dump());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 1u);
  // A wrong outer shape is an error instead: `keys` has to be an array and the document an object.
  EXPECT_FALSE(JwkSet::parse(R"({"keys":{}})"));
  EXPECT_FALSE(JwkSet::parse("[]"));
}

}  // namespace
}  // namespace tovek::http::oidc
