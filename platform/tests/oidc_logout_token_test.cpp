// The stand-in's OIDC services: the provider registry and the back-channel logout token check
// against the keys a provider publishes (here a loopback peer serving discovery and key set).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>

#include "jurixlib.h"
#include "oidc/codes.hpp"
#include "oidc/logout_token.hpp"
#include "oidc/provider_keys.hpp"
#include "oidc/registry.hpp"
#include "support/http_peer.hpp"
#include "support/jwt.hpp"
#include "support.hpp"

namespace jurix::oidc {
namespace {

using nlohmann::json;
using tovek::test::SigningKey;

// claims() uses this as the single key of the events object, with an empty object as its value.
// The "another event" case puts urn:x in its place and is refused.
constexpr const char* kEvent = "http://schemas.openid.net/event/backchannel-logout";

// Built on the first call and then shared by the tests of this process. SetUp publishes this key,
// so its tokens verify without further preparation.
const SigningKey& key1() {
  static const SigningKey k = SigningKey::rsa("k1");
  return k;
}
// Absent from the key set SetUp publishes: a token signed with it is refused until a test adds it
// to /jwks.
const SigningKey& key2() {
  static const SigningKey k = SigningKey::rsa("k2");
  return k;
}

class LogoutToken : public ::testing::Test {
 protected:
  // The registry, the fetched keys and the seen tokens outlive a fixture object, so what an
  // earlier test left is dropped before this test's provider is added.
  void SetUp() override {
    clear_providers();
    clear_provider_keys();
    clear_seen_logout_tokens();
    issuer = peer.base();
    // The document lists HS256 and none beside RS256, yet the table below expects tokens with
    // either to be refused: being listed is not enough to make an algorithm acceptable.
    peer.set("/.well-known/openid-configuration",
             {200, json{{"issuer", issuer}, {"jwks_uri", issuer + "/jwks"},
                        {"id_token_signing_alg_values_supported", {"RS256", "HS256", "none"}}}.dump(), ""});
    // With an hour of max-age the first key set stays fresh throughout a test, so a second fetch
    // must come from an unknown key and not from expiry.
    peer.set("/jwks", {200, tovek::test::jwks_of({&key1()}), "Cache-Control: max-age=3600\r\n"});
    add_provider({issuer, "web", "secret", ""});
  }

  // A complete token that passes; a case then alters or drops the claim it is about. The caller
  // gives the jti so that no case is refused as the replay of another.
  json claims(std::string jti) const {
    return {{"iss", issuer},        {"aud", "web"},      {"iat", tovek::test::unix_now()}, {"exp", tovek::test::unix_now() + 120},
            {"jti", std::move(jti)}, {"sub", "jane"},     {"sid", "s-1"}, {"events", {{kEvent, json::object()}}}};
  }
  // "valid", the refusal's reason, or "status N".
  std::string check(const std::string& token) {
    // Two levels of answer: an error means the check could not be carried out and holds a status,
    // while a result that is not valid means the token was judged and refused, with a reason.
    auto v = validate_logout_token(token, issuer, "web");
    if (!v) return "status " + std::to_string(v.error().status);
    return v->valid ? "valid" : v->reason;
  }

  // gtest builds a new fixture for each test, so the request counts asserted below start with that
  // test's own peer.
  tovek::test::HttpPeer peer;
  std::string issuer;
};

TEST_F(LogoutToken, EveryCheckOfTheToken) {
  std::string tampered = key1().sign(claims("t0"));
  // The first dot ends the header, so +3 is the payload's third character. JSON that opens with a
  // named member encodes to eyJ..., and flipping the lowest bit turns J into K: still a base64url
  // character, but no longer what was signed.
  tampered[tampered.find('.') + 3] ^= 1;
  const std::string bad_signature = "the signature does not verify with the provider's keys";
  const std::string bad_alg = "the token is not signed with an algorithm the provider advertises";
  const std::string bad_exp = "the token has no expiry, or has expired";
  const std::string bad_iat = "the token has no issue time, or one in the future";
  const std::string no_event = "the token carries no back-channel logout event";
  // A refused row departs from a good token in what its name says, so the reason shows which check
  // caught it. The unknown key claims kid k1, so a published key is found and the signature itself
  // must fail.
  struct Case {
    const char* what;
    std::string token;
    std::string expected;  // "valid" or the reason of the refusal
  } cases[] = {
      {"valid", key1().sign(claims("t1")), "valid"},
      {"sid alone", key1().sign(tovek::test::with_claim(claims("t2"), "sub", nullptr)), "valid"},
      {"sub alone", key1().sign(tovek::test::with_claim(claims("t3"), "sid", nullptr)), "valid"},
      {"audience list", key1().sign(tovek::test::with_claim(claims("t4"), "aud", {"other", "web"})), "valid"},
      {"changed after signing", tampered, bad_signature},
      {"signed by an unknown key", key2().sign(claims("t5"), {{"kid", "k1"}}), bad_signature},
      {"alg none", tovek::test::unsigned_token(claims("t6"), "k1"), bad_alg},
      {"HS256 keyed with the public key", tovek::test::hmac_token(key1().public_jwk().dump(), claims("t7"), "k1"), bad_alg},
      {"another issuer", key1().sign(tovek::test::with_claim(claims("t8"), "iss", issuer + "/")), "the token was issued by another issuer"},
      {"another audience", key1().sign(tovek::test::with_claim(claims("t9"), "aud", "other")), "the token is not for this client"},
      {"expired", key1().sign(tovek::test::with_claim(claims("t10"), "exp", tovek::test::unix_now() - 120)), bad_exp},
      {"no expiry", key1().sign(tovek::test::with_claim(claims("t11"), "exp", nullptr)), bad_exp},
      {"no issue time", key1().sign(tovek::test::with_claim(claims("t12"), "iat", nullptr)), bad_iat},
      {"issued in the future", key1().sign(tovek::test::with_claim(claims("t13"), "iat", tovek::test::unix_now() + 600)), bad_iat},
      {"no events", key1().sign(tovek::test::with_claim(claims("t14"), "events", nullptr)), no_event},
      {"another event", key1().sign(tovek::test::with_claim(claims("t15"), "events", {{"urn:x", json::object()}})), no_event},
      {"a nonce", key1().sign(tovek::test::with_claim(claims("t16"), "nonce", "n")), "a logout token must not carry a nonce"},
      {"neither sub nor sid", key1().sign(tovek::test::with_claim(tovek::test::with_claim(claims("t17"), "sub", nullptr), "sid", nullptr)),
       "the token names neither a subject nor a session"},
      {"no jti", key1().sign(tovek::test::with_claim(claims("t18"), "jti", nullptr)), "the token has no jti"},
      {"not a token", "a.b.c", "the token is not a signed JWT"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.token), c.expected) << c.what;
}

TEST_F(LogoutToken, AcceptedOnceThenReplayRefused) {
  const std::string token = key1().sign(claims("once"));
  EXPECT_EQ(check(token), "valid");
  // The same string passed a line earlier, so signature, claims and expiry are still good and the
  // memory of used tokens alone refuses it.
  EXPECT_EQ(check(token), "the token was used before");
}

TEST_F(LogoutToken, RotatedKeyFetchedOnceForUnknownKeys) {
  EXPECT_EQ(check(key1().sign(claims("r1"))), "valid");
  EXPECT_EQ(peer.requests("/jwks"), 1);
  // The cached set is still fresh at this point. The kid k2, which it lacks, is what makes the
  // next check fetch again and find the new key.
  peer.set("/jwks", {200, tovek::test::jwks_of({&key1(), &key2()}), ""});
  EXPECT_EQ(check(key2().sign(claims("r2"))), "valid");
  EXPECT_EQ(peer.requests("/jwks"), 2);
  // Forged kids within the next half minute cause no further fetch.
  for (int i = 0; i < 5; ++i) check(key2().sign(claims("f" + std::to_string(i)), {{"kid", "nope" + std::to_string(i)}}));
  EXPECT_EQ(peer.requests("/jwks"), 2);
}

TEST_F(LogoutToken, UnregisteredProviderOrUnreachableKeysAreStatuses) {
  EXPECT_EQ(check(key1().sign(claims("u1"))), "valid");
  // The token is good, but the pair of issuer and client has no registration. That is a status,
  // not a refusal of the token.
  auto other = validate_logout_token(key1().sign(claims("u2")), issuer, "another-client");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, JERR_OIDC_NOT_CONFIGURED);
  // Nothing is expected to listen on port 1, so the keys cannot be fetched. The token still names
  // the fixture's issuer, yet the key status is expected: the keys come before the claims.
  add_provider({"http://127.0.0.1:1", "web", "s", ""});
  auto down = validate_logout_token(key1().sign(claims("u3")), "http://127.0.0.1:1", "web");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().status, kProviderKeys);
}

// Through the library's C entries: registration, the token status and the two buffers. The
// shared library is the task's: it answers only between JurixInit and jurix_term, so a child task
// loads it.
TEST_F(LogoutToken, EntryPointsOfTheLibrary) {
  const std::string token = key1().sign(claims("e1"));
  test::DataDir dir;
  test::Child child(dir.path(), [&](test::Child&) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so its entries are reached
    // through dlsym and not mixed with the code linked into this test.
    void* lib = dlopen(JURIXLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return 1;
    auto init = reinterpret_cast<JSTATUS (*)(int, char**)>(dlsym(lib, "JurixInit"));
    auto add = reinterpret_cast<JURIX_SEC_ADD_OIDC_PROVIDER>(dlsym(lib, "SECAddOIDCProvider"));
    auto validate = reinterpret_cast<JURIX_OIDC_VALIDATE_LOGOUT_TOKEN>(dlsym(lib, "OIDCValidateLogoutToken"));
    EXPECT_TRUE(init && add && validate);
    if (!init || !add || !validate) return 1;
    // Starts at 7 so that the zero expected after the first validate call can only have been
    // written by that call.
    int32_t status = 7;
    char subject[2049] = {}, session[257] = {};
    EXPECT_EQ(add(nullptr, nullptr, issuer.c_str(), "web", "secret", "", 0, 0, nullptr, nullptr), JERR_NOT_INITIALIZED);
    char program[] = "/srv/bin/oidc_test";
    char* argv[] = {program};
    EXPECT_EQ(init(1, argv), JERR_OK);
    EXPECT_EQ(validate(token.c_str(), issuer.c_str(), "web", &status, subject, sizeof subject, session, sizeof session),
              JERR_OIDC_NOT_CONFIGURED)
        << "the library's registry is its own";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(add(nullptr, nullptr, issuer.c_str(), "web", "secret", "", 0, 0, nullptr, nullptr), JERR_OK);
    EXPECT_EQ(add(nullptr, nullptr, "", "web", "secret", "", 0, 0, nullptr, nullptr), JERR_BAD_ARGUMENT);
    // The same token was presented before the provider was added. It passes now, so a call that
    // ends in NOT_CONFIGURED does not use the token up.
    EXPECT_EQ(validate(token.c_str(), issuer.c_str(), "web", &status, subject, sizeof subject, session, sizeof session),
              JERR_OK);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(subject, "jane");
    EXPECT_STREQ(session, "s-1");
    // A refused token is a successful call: the return value stays JERR_OK and the refusal shows
    // in status alone.
    EXPECT_EQ(validate(token.c_str(), issuer.c_str(), "web", &status, subject, sizeof subject, session, sizeof session),
              JERR_OK);
    EXPECT_EQ(status, 0) << "replayed";
    EXPECT_EQ(validate(token.c_str(), issuer.c_str(), "web", nullptr, subject, sizeof subject, session, sizeof session),
              JERR_BAD_ARGUMENT);
    dlclose(lib);
    // Expectations that fail in the child are not seen by the parent's gtest, so they are turned
    // into the exit code that the parent compares with 0.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

}  // namespace
}  // namespace jurix::oidc
