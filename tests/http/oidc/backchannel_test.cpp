// The logout token's shape is checked before the platform sees the token: the platform reads C
// text, and a token it accepts has its jti spent.
#include "http/oidc/backchannel.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tovek::http::oidc {
namespace {

TEST(BackchannelLogout, ATokenWithABytePastBase64urlNeverReachesThePlatform) {
  const std::string jws = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJqYW5lIn0.c2ln-_0";
  const std::vector<std::string> tokens = {jws + std::string(1, '\0'), jws + std::string("\0.x", 3), jws + " ",
                                           jws + "=", "eyJ+/.eyJ.c2ln", jws + "\n", jws + "\xc3\xa9"};
  for (const std::string& token : tokens) {
    test::LogCapture log;
    EXPECT_FALSE(validate_logout_token(token, "https://idp.example", "tovek"));
    EXPECT_TRUE(log.has("DEBUG tovek::http::oidc::oidc_backchannel: Logout token holds a character outside "
                        "base64url and '.'"))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count_containing("Calling OIDCValidateLogoutToken"), 0u) << testing::PrintToString(token);
  }
}

}  // namespace
}  // namespace tovek::http::oidc
