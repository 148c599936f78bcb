// The token records: the access token's JSON byte for byte, and renderings without token texts.
#include <gtest/gtest.h>

#include "http/oidc/oidc_tokens.hpp"

namespace tovek::http::oidc {
namespace {

using namespace std::chrono_literals;

// Pins the text forms of the token records and the making of an access token from a provider's
// answer. The JSON is compared as one string, so member order, spacing and escaping all count.
// Conversions that can fail return an error, which the tests compare by its message.
TEST(AccessToken, JsonIsCompactAndInItsMemberOrder) {
  AccessToken t{"at-\"1\"", 3600s, std::chrono::system_clock::time_point(1700000000s + 123456789ns)};
  EXPECT_EQ(*t.to_json(),
            R"({"accessToken":"at-\"1\"","expires_in":{"secs":3600,"nanos":0},)"
            R"("issue_time":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789}})");
  // One second before the epoch gives an error, not a negative count.
  t.issue_time = std::chrono::system_clock::time_point(-1s);
  ASSERT_FALSE(t.to_json());
  EXPECT_EQ(t.to_json().error().message(), "SystemTime must be later than UNIX_EPOCH");
}

TEST(AccessToken, BuiltFromATokenResponse) {
  const auto before = std::chrono::system_clock::now();
  auto t = AccessToken::from_token_response("at", 60s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->expires_in, 60s);
  EXPECT_GE(t->issue_time, before);
  // Without a lifetime no token is made; no default is assumed.
  auto missing = AccessToken::from_token_response("at", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to get expires in");
}

TEST(TokenRecords, RenderingsNeverShowTokenTexts) {
  // Both token texts contain SECRET, so one search covers the access and the refresh token.
  TovekOIDCSession s{"sid-1", TovekOIDCTokens{AccessToken{"SECRET-AT", 5s, {}}, "SECRET-RT"}};
  const std::string text = debug(s);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sid-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("expires_in: 5s"), std::string::npos) << text;
  EXPECT_EQ(debug(TovekOIDCSession{"x", std::nullopt}), "TovekOIDCSession { session_id: \"x\", tokens: None }");
}

}  // namespace
}  // namespace tovek::http::oidc
