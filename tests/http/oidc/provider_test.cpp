// The provider's documents as this server reads them: discovery metadata and token answers.
#include <gtest/gtest.h>

#include "http/oidc/provider.hpp"

namespace tovek::http::oidc {
namespace {

// Feeds literal documents to the two parsers and checks what they accept, fill in and refuse.
// Metadata is judged against the issuer the caller expects; a token answer is judged by its HTTP
// status together with its body. Both give a value or an error, so success is asserted before
// fields are read.
TEST(ProviderMetadata, IssuerExactlyAndUrlsThatAreUrls) {
  // The two endpoints that the accepted documents share, without braces, so that a case can put
  // members before and after them.
  const std::string base = R"("authorization_endpoint":"https://idp/auth","jwks_uri":"https://idp/jwks")";
  auto full = parse_provider_metadata(
      R"({"issuer":"https://idp",)" + base +
          R"(,"token_endpoint":"https://idp/token","end_session_endpoint":"https://idp/end?x=1",)"
          R"("id_token_signing_alg_values_supported":["RS256","PS256"],"token_endpoint_auth_methods_supported":["client_secret_post"]})",
      "https://idp");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->end_session_endpoint, "https://idp/end?x=1");
  EXPECT_EQ(full->id_token_signing_alg_values_supported, (std::vector<std::string>{"RS256", "PS256"}));

  // The token and end-session endpoints may be absent. Absent lists are filled with defaults:
  // RS256 for signing and client_secret_basic for authentication.
  auto minimal = parse_provider_metadata(R"({"issuer":"https://idp",)" + base + "}", "https://idp");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->token_endpoint);
  EXPECT_FALSE(minimal->end_session_endpoint);
  EXPECT_EQ(minimal->id_token_signing_alg_values_supported, std::vector<std::string>{"RS256"});
  EXPECT_EQ(minimal->token_endpoint_auth_methods_supported, std::vector<std::string>{"client_secret_basic"});

  // An optional member that is present but malformed refuses the whole document and does not count
  // as absent: a relative token endpoint, one with two ports, a number as end-session endpoint, a
  // string in place of a list. A repeated issuer is refused even though both values agree.
  for (const std::string& bad : std::vector<std::string>{
           R"({"issuer":"https://idp/",)" + base + "}",                     // a trailing slash is another issuer
           R"({)" + base + "}",                                             // no issuer
           R"({"issuer":"https://idp","jwks_uri":"https://idp/jwks"})",     // no authorization endpoint
           R"({"issuer":"https://idp",)" + base + R"(,"token_endpoint":"/token"})",
           R"({"issuer":"https://idp",)" + base + R"(,"token_endpoint":"https://idp:5:6/token"})",
           R"({"issuer":"https://idp",)" + base + R"(,"end_session_endpoint":5})",
           R"({"issuer":"https://idp",)" + base + R"(,"id_token_signing_alg_values_supported":"RS256"})",
           R"({"issuer":"https://idp","issuer":"https://idp",)" + base + "}",
           "[]",
       })
    EXPECT_FALSE(parse_provider_metadata(bad, "https://idp")) << bad;
  EXPECT_EQ(discovery_url("https://idp"), "https://idp/.well-known/openid-configuration");
  // The issuer's own trailing slash is not doubled when the path is appended.
  EXPECT_EQ(discovery_url("https://idp/realm/"), "https://idp/realm/.well-known/openid-configuration");
}

TEST(TokenResponse, SuccessErrorAndUnreadableAnswers) {
  auto ok = parse_token_response(
      {200, {}, R"({"access_token":"at","token_type":"Bearer","expires_in":300,"refresh_token":"rt","scope":"openid vault","id_token":"x.y.z"})"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->expires_in, std::chrono::seconds(300));
  EXPECT_EQ(ok->scope, "openid vault");
  // The smallest accepted answer: a token and its type, whose letter case does not matter.
  auto bare = parse_token_response({200, {}, R"({"access_token":"at","token_type":"bearer"})"});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->expires_in || bare->refresh_token || bare->scope || bare->id_token);

  auto refused = parse_token_response({400, {}, R"({"error":"invalid_grant","error_description":"grant request is invalid"})"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Server returned error response: invalid_grant: grant request is invalid");
  // The body is no JSON error object, so the message falls back to the status.
  EXPECT_EQ(parse_token_response({502, {}, "<html>"}).error().message(), "Server returned HTTP status 502");
  // Status 200 alone is not enough. Both access_token and token_type are needed, and expires_in,
  // when given, must be a number that is not negative: the string "300" and -1 both fail.
  for (const char* bad : {R"({"token_type":"Bearer"})", R"({"access_token":"at"})",
                          R"({"access_token":"at","token_type":"Bearer","expires_in":"300"})",
                          R"({"access_token":"at","token_type":"Bearer","expires_in":-1})", "not json"})
    EXPECT_FALSE(parse_token_response({200, {}, bad})) << bad;
}

}  // namespace
}  // namespace tovek::http::oidc
