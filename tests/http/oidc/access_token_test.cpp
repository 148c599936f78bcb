// When a stored access token counts as expired: elapsed time strictly beyond the lifetime, with
// the sub-second part counted, and no elapsed time for an issue time that lies ahead.
#include "http/oidc/access_token.hpp"

#include <gtest/gtest.h>

namespace tovek::http::oidc {
namespace {

using namespace std::chrono_literals;

TEST(AccessTokenExpiry, ElapsedStrictlyBeyondTheLifetime) {
  const auto issued = std::chrono::system_clock::time_point(1'800'000'000s);
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::system_clock::duration elapsed;
    bool expired;
  } cases[] = {
      {60s, 59s, false},
      {60s, 60s, false},  // equal is still valid
      {60s, 60s + 1ns, true},
      {60s, 61s, true},
      {0s, 0s, false},  // handed out this very instant
      {0s, 1ns, true},  // handed out: expired once any time has passed
      {0s, -5s, false},  // issued in the future: nothing has elapsed
  };
  for (const auto& c : cases) {
    const AccessToken token{"t", c.lifetime, issued};
    EXPECT_EQ(access_token_expired(token, issued + c.elapsed), c.expired)
        << c.lifetime.count() << "s after " << std::chrono::nanoseconds(c.elapsed).count() << "ns";
  }
}

}  // namespace
}  // namespace tovek::http::oidc
