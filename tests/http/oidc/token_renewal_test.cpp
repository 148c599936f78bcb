// One renewal at a time per session: requests that wait for a renewal answer its token with its
// lifetime, a later request renews again, and a token handed out once never goes out again.
#include "http/oidc/token_renewal.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tovek::http::oidc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TovekOIDCTokens pair(std::string access, std::chrono::seconds lifetime, Clock::time_point issued,
                     std::string refresh) {
  return TovekOIDCTokens{AccessToken{std::move(access), lifetime, issued}, std::move(refresh)};
}

class TokenRenewal : public ::testing::Test {
 protected:
  void store(TovekOIDCTokens tokens) { state.write()->tovek_oidc_session = TovekOIDCSession{"sid", std::move(tokens)}; }
  TovekOIDCTokens stored() { return *state.read()->tovek_oidc_session->tokens; }

  // A renewal that counts its calls and brings "<n>" with a lifetime of 60 s and refresh token "r<n>".
  RenewTokens counting() {
    return [this](const TovekOIDCTokens& old) -> Expected<TovekOIDCTokens, Error> {
      seen_refresh.push_back(old.refresh_token);
      const std::string n = std::to_string(++renewals);
      return pair(n, 60s, Clock::now(), "r" + n);
    };
  }

  session::SessionState state;
  RenewalGate gate;
  int renewals = 0;
  std::vector<std::string> seen_refresh;
};

TEST_F(TokenRenewal, RequestsThatWaitForARenewalAnswerItsTokenWithItsLifetime) {
  store(pair("old", 0s, Clock::now() - 10s, "r0"));  // handed out before
  const uint64_t first = gate.ticket(), second = gate.ticket();
  std::promise<void> renewing, release;
  auto slow = [&](const TovekOIDCTokens&) -> Expected<TovekOIDCTokens, Error> {
    renewing.set_value();
    release.get_future().wait();
    return pair("new", 60s, Clock::now(), "r1");
  };
  auto a = std::async(std::launch::async, [&] { return gate.choose(state, first, slow); });
  renewing.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return gate.choose(state, second, counting()); });
  std::this_thread::sleep_for(20ms);  // b waits at the gate meanwhile
  release.set_value();
  const TokenChoice one = a.get(), two = b.get();
  EXPECT_EQ(renewals, 0) << "the waiting request renewed too";
  for (const TokenChoice* c : {&one, &two}) {
    ASSERT_TRUE(c->token);
    EXPECT_EQ(c->token->access_token, "new");
    EXPECT_EQ(c->token->expires_in, 60s);
  }
  EXPECT_EQ(one.token->issue_time, two.token->issue_time);
  EXPECT_EQ(stored().access_token.access_token, "new");
  EXPECT_EQ(stored().access_token.expires_in, 0s) << "marked as handed out";
  EXPECT_EQ(stored().refresh_token, "r1");
}

TEST_F(TokenRenewal, AValidTokenGoesOutOnceAndEveryLaterRequestRenews) {
  store(pair("login", 300s, Clock::now(), "r0"));
  auto c = gate.choose(state, gate.ticket(), counting());
  ASSERT_TRUE(c.token);
  EXPECT_EQ(c.token->access_token, "login");
  EXPECT_EQ(c.token->expires_in, 300s);
  EXPECT_EQ(renewals, 0);
  for (const char* expected : {"1", "2"}) {
    c = gate.choose(state, gate.ticket(), counting());
    ASSERT_TRUE(c.token);
    EXPECT_EQ(c.token->access_token, expected);
    EXPECT_EQ(c.token->expires_in, 60s);
  }
  EXPECT_EQ(seen_refresh, (std::vector<std::string>{"r0", "r1"})) << "each renewal spends the latest refresh token";
}

TEST_F(TokenRenewal, AHandedOutTokenIsRenewedEvenWhenNoTimeHasPassedOnTheWallClock) {
  // Issued "in the future" (a clock set back): nothing has elapsed, yet it went out already.
  store(pair("old", 0s, Clock::now() + 1h, "r0"));
  auto c = gate.choose(state, gate.ticket(), counting());
  ASSERT_TRUE(c.token);
  EXPECT_EQ(c.token->access_token, "1");
  EXPECT_EQ(c.token->expires_in, 60s);
}

TEST_F(TokenRenewal, AFailedRenewalLeavesTheStoredPairAndNoTokensChooseNothing) {
  store(pair("old", 0s, Clock::now() - 1s, "r0"));
  auto failing = [](const TovekOIDCTokens&) -> Expected<TovekOIDCTokens, Error> {
    return make_unexpected(Error("Failed to refresh access token."));
  };
  auto c = gate.choose(state, gate.ticket(), failing);
  EXPECT_FALSE(c.token);
  ASSERT_TRUE(c.failure);
  EXPECT_EQ(c.failure->message(), "Failed to refresh access token.");
  EXPECT_EQ(stored().refresh_token, "r0");

  state.write()->tovek_oidc_session->tokens.reset();
  c = gate.choose(state, gate.ticket(), counting());
  EXPECT_FALSE(c.token);
  EXPECT_FALSE(c.failure);
  EXPECT_EQ(renewals, 0);
}

}  // namespace
}  // namespace tovek::http::oidc
