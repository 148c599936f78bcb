// The end of an OIDC login against a loopback provider: the pending login that the browser's
// cookie names is spent once, its code goes to the token endpoint with its own PKCE verifier, and
// the ID token must carry its nonce. Each failure answers nothing and says why.
#include "http/oidc/complete_login.hpp"

#include <gtest/gtest.h>

#include <array>

#include "http/oidc/login_start.hpp"
#include "http/oidc/oidc_cache.hpp"
#include "support/log_capture.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "support/http_peer.hpp"
#include "support/jwt.hpp"

namespace tovek::http::oidc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs complete_oidc_login on a real runtime against an HTTP peer that plays the provider. The
// fixture serves the discovery document and the key set, and a test sets the token endpoint's
// answer. complete puts a login into the process-wide cache and calls finish, which seals the
// cookie, runs the coroutine and returns its result. Tests then look at the result, the requests
// the peer received and the log. The cache outlives a test, so it has to be cleared between
// logins.
const test::SigningKey& provider_key() {
  static const test::SigningKey k = test::SigningKey::rsa("k1");
  return k;
}
// This key is never put into the served key set, so a token signed with it names a kid that the
// provider does not list.
const test::SigningKey& rotated_away_key() {
  static const test::SigningKey k = test::SigningKey::rsa("k2");
  return k;
}

// The key of the pending login in the cache, and the value that the sealed cookie must carry to
// find it.
constexpr const char* PENDING = "pending-1";
const OidcLoginState LOGIN{"verifier-of-this-login", "state-1", "nonce-1", "/tovek/#/mail"};

class CompleteLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The issuer is the peer's own address, the same one that the configuration and the `iss`
    // claim use; the three have to agree for a login to succeed.
    json doc = {{"issuer", peer.base()},
                {"authorization_endpoint", peer.base() + "/auth"},
                {"token_endpoint", peer.base() + "/token"},
                {"jwks_uri", peer.base() + "/jwks"}};
    peer.set("/.well-known/openid-configuration", {200, doc.dump(), ""});
    peer.set("/jwks", {200, test::jwks_of({&provider_key()}), "Cache-Control: max-age=3600\r\n"});
    auto built = rt::Runtime::build({}, 2);
    ASSERT_TRUE(built);
    runtime = std::move(*built);
    // Any fixed secret will do, since the same derived key both seals the cookie and opens it in
    // the jar.
    std::array<uint8_t, 64> secret{};
    secret.fill(7);
    cookie_key = web::CookieKey::derive(secret);
    config = OIDCConfig{peer.base(), "web", "secret", {"https://t/login/callback"}, std::nullopt, false};
  }
  void TearDown() override {
    // A login left pending here could be found by the next test under the same id.
    OIDC_CACHE().lock_write_blocking()->value().clear();
    runtime->shutdown(5s);
  }

  // The ID token claims of this login, and the token endpoint's answer carrying `id_token`.
  json claims() const {
    // Claims that pass the check as they stand. A failing row changes one of them, so its refusal
    // has a single cause.
    return {{"iss", peer.base()}, {"aud", "web"}, {"sub", "jane"}, {"sid", "s1"}, {"nonce", LOGIN.nonce},
            {"iat", test::unix_now()}, {"exp", test::unix_now() + 300}};
  }
  // A complete answer, scope included, because a login without a scope is refused. Rows that need
  // a gap erase the field from it.
  static json token_answer(const std::string& id_token) {
    return {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 300}, {"refresh_token", "rt-1"},
            {"scope", "openid vault"}, {"id_token", id_token}};
  }

  // The end of the login with the browser's cookie naming `cookie_value` (none: no cookie).
  std::optional<LoginResult> finish(const std::optional<std::string>& cookie_value, const std::string& state,
                                    std::string code = "code-1") {
    // The jar is built from views into these strings, so they are kept until the function returns.
    std::vector<std::string> headers;
    if (cookie_value)
      headers.push_back(std::string(LOGIN_STATE_COOKIE) + "=" + cookie_key.seal(LOGIN_STATE_COOKIE, *cookie_value));
    web::CookieJar jar(std::vector<std::string_view>(headers.begin(), headers.end()), &cookie_key, true);
    // Each call gets a lock of its own, so no client state left by an earlier call can decide the
    // outcome.
    OIDCClientLock lock(OIDCClient{peer.base(), "https://t/login/callback", "web", "secret", std::nullopt,
                                   std::nullopt, std::nullopt});
    auto result = rt::block_on(*runtime, complete_oidc_login(std::move(code), state, jar, config, lock));
    // A cookie that named a login is spent whatever the outcome.
    if (cookie_value) {
      EXPECT_FALSE(jar.get_private(LOGIN_STATE_COOKIE));
    }
    return result;
  }
  // The same with this login pending under PENDING.
  std::optional<LoginResult> complete(const std::optional<std::string>& cookie_value, const std::string& state,
                                      std::string code = "code-1") {
    // The login is put back for each call because completing one takes it out.
    OIDC_CACHE().lock_write_blocking()->value().insert(PENDING, LOGIN);
    return finish(cookie_value, state, std::move(code));
  }

  test::HttpPeer peer;
  std::unique_ptr<rt::Runtime> runtime;
  web::CookieKey cookie_key;
  OIDCConfig config;
};

// The happy path, checked from both ends: what the caller gets and what the token endpoint was
// sent.
TEST_F(CompleteLogin, TheCodeGoesWithThisLoginsVerifierAndTheIdTokenMustCarryItsNonce) {
  peer.set("/token", {200, token_answer(provider_key().sign(claims())).dump(), ""});
  auto result = complete(PENDING, LOGIN.csrf_state, "the-code");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->subject, "jane");
  EXPECT_EQ(result->oidc_session.session_id, "s1");
  EXPECT_FALSE(result->oidc_session.tokens) << "no federated login configured";
  EXPECT_EQ(result->return_url, LOGIN.return_url);
  EXPECT_EQ(result->claims["nonce"], LOGIN.nonce);

  // The exchange is a form post, so its fields can be looked for as plain `name=value` text.
  const std::string body = peer.last_body("/token");
  EXPECT_NE(body.find("grant_type=authorization_code"), std::string::npos) << body;
  EXPECT_NE(body.find("code=the-code"), std::string::npos) << body;
  EXPECT_NE(body.find("code_verifier=" + LOGIN.pkce_verifier), std::string::npos) << body;

  // The pending login was taken out: the same cookie finds nothing the second time.
  test::LogCapture log;
  // finish is called directly, since complete would put the login back and hide that it was spent.
  EXPECT_FALSE(finish(PENDING, LOGIN.csrf_state, "the-code"));
  EXPECT_TRUE(log.has("ERROR tovek::http::oidc: Cannot find session data by id."));
  // Still one request in all: the second attempt stopped before the exchange.
  EXPECT_EQ(peer.requests("/token"), 1);
}

TEST_F(CompleteLogin, AFederatedLoginKeepsTheProvidersTokens) {
  // This setting is what makes the tokens part of the session; without it the test above finds
  // none there.
  config.federated_login = FederatedLogin{"vault", "https://vault.example"};
  peer.set("/token", {200, token_answer(provider_key().sign(claims())).dump(), ""});
  auto result = complete(PENDING, LOGIN.csrf_state);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->oidc_session.tokens);
  EXPECT_EQ(result->oidc_session.tokens->access_token.access_token, "at-1");
  EXPECT_EQ(result->oidc_session.tokens->refresh_token, "rt-1");
}

// The rows follow the login from cookie to tokens, each breaking one step. A signature by an
// unlisted key is the special case: the client is refreshed first, so its message differs from
// that of a wrong nonce.
TEST_F(CompleteLogin, EachFailureAnswersNothing) {
  const std::string good = provider_key().sign(claims());
  // Takes one field out of an otherwise good answer, so nothing else can cause the failure.
  auto without = [&](const char* field) {
    json answer = token_answer(good);
    answer.erase(field);
    return answer.dump();
  };
  struct Case {
    const char* what;
    std::optional<std::string> cookie;  // the login the browser's cookie names
    std::string state;
    test::HttpPeer::Answer token;
    bool federated;
    const char* logged;  // the failure's ERROR line, from its start
  } cases[] = {
      {"no cookie", std::nullopt, LOGIN.csrf_state, {200, token_answer(good).dump(), ""}, false,
       "Failed to get session ID"},
      {"a cookie of no pending login", "pending-2", LOGIN.csrf_state, {200, token_answer(good).dump(), ""}, false,
       "Cannot find session data by id."},
      {"another state", PENDING, "state-2", {200, token_answer(good).dump(), ""}, false,
       "Failed to verify CSRF token"},
      {"the token endpoint refuses the code", PENDING, LOGIN.csrf_state,
       {400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})", ""}, false,
       "Failed to get token response"},
      {"no ID token", PENDING, LOGIN.csrf_state, {200, without("id_token"), ""}, false, "Failed to get ID token"},
      {"an ID token of another login's nonce", PENDING, LOGIN.csrf_state,
       {200, token_answer(provider_key().sign(test::with_claim(claims(), "nonce", "nonce-2"))).dump(), ""}, false,
       "Failed to get claims."},
      {"an ID token without a nonce", PENDING, LOGIN.csrf_state,
       {200, token_answer(provider_key().sign(test::with_claim(claims(), "nonce", nullptr))).dump(), ""}, false,
       "Failed to get claims."},
      {"an ID token of a key the provider does not have", PENDING, LOGIN.csrf_state,
       {200, token_answer(rotated_away_key().sign(claims())).dump(), ""}, false,
       "Failed to get claims after refreshing client: "},
      {"no scope", PENDING, LOGIN.csrf_state, {200, without("scope"), ""}, false, "Failed to get scopes"},
      {"federated without a refresh token", PENDING, LOGIN.csrf_state, {200, without("refresh_token"), ""}, true,
       "Failed to get refresh token from token response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each row, as config is shared by the whole loop and would keep the previous row's
    // value.
    config.federated_login =
        c.federated ? std::optional<FederatedLogin>(FederatedLogin{"vault", "https://vault.example"}) : std::nullopt;
    peer.set("/token", c.token);
    // The peer counts over all rows, so only the difference tells whether this one reached the
    // token endpoint.
    const int exchanges = peer.requests("/token");
    test::LogCapture log;
    EXPECT_FALSE(complete(c.cookie, c.state));
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
      if (line.starts_with("ERROR ")) errors.push_back(line);
    // One error per failure: a second line would mean that the login went on after it was refused
    // or reported the cause twice.
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(log.lines());
    // Compared from the start only, because details may follow the fixed text.
    EXPECT_TRUE(errors[0].starts_with(std::string("ERROR tovek::http::oidc: ") + c.logged)) << errors[0];
    // A login refused before the exchange spends no code at the provider.
    const bool exchanged = peer.requests("/token") > exchanges;
    // An absent cookie compares unequal to PENDING, so the first three rows expect no exchange and
    // the others expect one.
    EXPECT_EQ(exchanged, c.cookie == PENDING && c.state == LOGIN.csrf_state);
    // A row whose cookie does not name the login leaves it pending, and it must not reach the next
    // row.
    OIDC_CACHE().lock_write_blocking()->value().clear();
  }
}

}  // namespace
}  // namespace tovek::http::oidc
