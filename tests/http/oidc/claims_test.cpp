// The claim reader: which token shapes give sub and sid, and which do not.
#include <gtest/gtest.h>

#include "http/oidc/claims.hpp"
#include "util/base64.hpp"

namespace tovek::http::oidc {
namespace {

// Builds tokens from plain JSON texts and checks which ones the claim decoders accept. This helper
// encodes header and payload and joins them with a fixed third part, which is no real signature.
// Rows that still yield claims therefore show that decoding does not verify one; that has to
// happen elsewhere.
std::string token(const std::string& header, const std::string& payload, const std::string& signature = "c2ln") {
  return base64::encode_url(header) + "." + base64::encode_url(payload) + "." + signature;
}

const std::string RS = R"({"alg":"RS256"})";

// "sub|sid" or "error".
std::string read(const std::string& t) {
  auto c = decode_logout_token_claims(t);
  return c ? c->sub + "|" + c->sid : "error";
}

// A token needs three parts, a known algorithm, and `sub`, `sid` and `exp` once each. An empty
// `sid` passes but a missing one does not. `exp` must be a whole number of zero or more; it is not
// compared with the clock, as 0 and 1 pass. Padding on the signature part is refused.
TEST(Claims, ReadOnlyFromTheShapeTheyMustHave) {
  struct Case {
    std::string token;
    std::string expected;
  } cases[] = {
      {token(RS, R"({"sub":"jane","sid":"s1","exp":1})"), "jane|s1"},
      {token(R"({"alg":"EdDSA","kid":"k"})", R"({"sub":"jane","sid":"","exp":0,"x":[1]})"), "jane|"},
      {token(RS, R"({"sub":"jane","exp":1})"), "error"},
      {token(RS, R"({"sub":7,"sid":"s","exp":1})"), "error"},
      {token(RS, R"({"sub":"a","sub":"b","sid":"s","exp":1})"), "error"},
      {token(RS, R"({"sub":"a","sid":"s","sid":"t","exp":1})"), "error"},
      {token(RS, R"({"sub":"a","sid":"s"})"), "error"},
      {token(RS, R"({"sub":"a","sid":"s","exp":-1})"), "error"},
      {token(RS, R"({"sub":"a","sid":"s","exp":1.5})"), "error"},
      {token(RS, R"({"sub":"a","sid":"s","exp":"1"})"), "error"},
      {token(R"({"alg":"none"})", R"({"sub":"a","sid":"s","exp":1})"), "error"},
      {token(R"({"alg":"XYZ"})", R"({"sub":"a","sid":"s","exp":1})"), "error"},
      {token(R"(["RS256"])", R"({"sub":"a","sid":"s","exp":1})"), "error"},
      {token(RS, R"(["a"])"), "error"},
      {token(RS, R"({"sub":"a","sid":"s","exp":1})", "c2ln="), "error"},
      {token(RS, R"({"sub":"a","sid":"s","exp":1})") + ".x", "error"},
      {base64::encode_url(RS) + "." + base64::encode_url(R"({"sub":"a","sid":"s","exp":1})"), "error"},
      {"", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.token), c.expected) << c.token;
}

// Both tokens decode; the choice between `sid` and `sub` is made afterwards by oidc_session_id, so
// an empty `sid` yields `jane`.
TEST(Claims, SessionIdFallsBackToTheSubject) {
  auto with_sid = decode_id_token_claims(token(RS, R"({"sub":"jane","sid":"s1","exp":1})"));
  auto empty_sid = decode_id_token_claims(token(RS, R"({"sub":"jane","sid":"","exp":1})"));
  ASSERT_TRUE(with_sid && empty_sid);
  EXPECT_EQ(oidc_session_id(*with_sid), "s1");
  EXPECT_EQ(oidc_session_id(*empty_sid), "jane");
  EXPECT_EQ(debug(*with_sid), R"(IdTokenClaims { sub: "jane", sid: "s1" })");
}

}  // namespace
}  // namespace tovek::http::oidc
