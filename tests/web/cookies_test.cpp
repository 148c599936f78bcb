// Plain and private cookies: sealing, the jar's reads and changes, and Set-Cookie attributes.
#include <gtest/gtest.h>

#include <array>

#include "web/cookies.hpp"

namespace tovek::web {
namespace {

std::array<std::uint8_t, 64> secret(std::uint8_t fill) {
  std::array<std::uint8_t, 64> s{};
  s.fill(fill);
  return s;
}

TEST(WebCookies, PrivateValuesOpenOnlyUnderTheirKeyAndName) {
  CookieKey key = CookieKey::derive(secret(7));
  CookieKey other = CookieKey::derive(secret(8));
  std::string value = R"({"uuid":"0190","nonce":"n"})";
  std::string sealed = key.seal("session", value);
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(key.open("session", sealed), value);
  EXPECT_NE(key.seal("session", value), sealed);  // a fresh nonce every time

  EXPECT_FALSE(other.open("session", sealed));
  EXPECT_FALSE(key.open("oidc_session_id", sealed));  // the name is authenticated
  std::string tampered = sealed;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(key.open("session", tampered));
  EXPECT_FALSE(key.open("session", sealed.substr(0, 20)));
  EXPECT_FALSE(key.open("session", "not base64 !"));
  EXPECT_FALSE(key.open("session", ""));

  // Keys differ in the second half only: every byte of the secret counts.
  auto half = secret(0);
  half[63] = 1;
  EXPECT_FALSE(CookieKey::derive(half).open("session", CookieKey::derive(secret(0)).seal("session", "v")));
}

// One thread seals and opens under keys that take turns, and after a value that did not open:
// each value opens under its own key only, whatever the thread did before.
TEST(WebCookies, KeysTakingTurnsOnOneThreadKeepTheirValues) {
  CookieKey a = CookieKey::derive(secret(3));
  CookieKey b = CookieKey::derive(secret(4));
  const std::string sa = a.seal("session", "a1");
  const std::string sb = b.seal("session", "b1");
  const std::string sa2 = a.seal("session", "a2");
  EXPECT_EQ(b.open("session", sb), "b1");
  EXPECT_EQ(a.open("session", sa), "a1");
  EXPECT_FALSE(b.open("session", sa2));
  EXPECT_FALSE(a.open("session", sb));
  std::string tampered = sa2;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a.open("session", tampered));
  EXPECT_EQ(a.open("session", sa2), "a2");
  EXPECT_EQ(b.open("session", sb), "b1");
}

TEST(WebCookies, JarReadsAndDelta) {
  CookieKey key = CookieKey::derive(secret(1));
  std::string carried = "session=" + key.seal("session", "old") +
                        "; theme=dark; theme=light; X-TOVEK-CLIENT=mobile; quoted=\"x\"";
  CookieJar jar({carried}, &key, /*tls=*/true);
  EXPECT_EQ(jar.get("theme"), "dark");  // the first of a name wins
  EXPECT_EQ(jar.get("X-TOVEK-CLIENT"), "mobile");
  EXPECT_EQ(jar.get("quoted"), "\"x\"");  // values are taken as they are, quotes included
  EXPECT_EQ(jar.get_private("session"), "old");
  EXPECT_FALSE(jar.get_private("theme"));  // a plain value does not open
  EXPECT_FALSE(jar.has_changes());

  jar.add_private({.name = "session", .value = "new"});
  jar.add_private({.name = "session", .value = "newer"});  // replaces: one Set-Cookie per name
  EXPECT_EQ(jar.get_private("session"), "newer");
  jar.remove("theme");
  EXPECT_FALSE(jar.get("theme"));
  jar.add({.name = "pending", .value = "1"});
  jar.remove("pending");  // not carried: only the pending addition goes

  auto delta = jar.delta();
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_EQ(delta[0].rfind("session=", 0), 0u);
  EXPECT_NE(delta[0].find("; Secure; HttpOnly; SameSite=Strict"), std::string::npos);
  std::string sealed = delta[0].substr(8, delta[0].find(';') - 8);
  EXPECT_EQ(key.open("session", sealed), "newer");
  EXPECT_EQ(delta[1], "theme=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(WebCookies, SetCookieAttributes) {
  using std::chrono::seconds;
  const auto when = std::chrono::sys_seconds(seconds(784111777));  // 1994-11-06 08:49:37
  struct Case {
    Cookie cookie;
    bool tls;
    std::string expect;  // "*" stands for the default one-week Expires
  };
  const Case cases[] = {
      {{.name = "a", .value = "1"}, false, "a=1; Path=/; Expires=*; HttpOnly; SameSite=Strict"},
      {{.name = "a", .value = "1"}, true, "a=1; Path=/; Expires=*; Secure; HttpOnly; SameSite=Strict"},
      {{.name = "a", .value = "1", .secure = false, .http_only = false, .same_site = SameSite::None}, true,
       "a=1; Path=/; Expires=*; SameSite=None"},
      {{.name = "oidc_session_id", .value = "v", .path = "/", .expires = SessionExpiry{}, .secure = true,
        .http_only = true, .same_site = SameSite::Lax},
       false, "oidc_session_id=v; Path=/; Secure; HttpOnly; SameSite=Lax"},
      {{.name = "s", .value = "v", .path = "/p", .domain = "example.org", .max_age = seconds(3600)}, false,
       "s=v; Path=/p; Domain=example.org; Max-Age=3600; Expires=*; HttpOnly; SameSite=Strict"},
      {{.name = "s", .value = "v", .expires = when}, false,
       "s=v; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; SameSite=Strict"},
  };
  for (const auto& c : cases) {
    CookieJar jar({}, nullptr, c.tls);
    jar.add(c.cookie);
    auto delta = jar.delta();
    ASSERT_EQ(delta.size(), 1u);
    std::string got = delta[0];
    auto star = c.expect.find('*');
    if (star != std::string::npos) {
      auto at = got.find("Expires=");
      ASSERT_NE(at, std::string::npos) << got;
      auto end = got.find(';', at);
      std::string date = got.substr(at + 8, end - at - 8);
      auto week = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
      std::string expected_date = http_date(week);
      EXPECT_EQ(date.substr(0, 16), expected_date.substr(0, 16)) << got;  // same day
      got.replace(at + 8, date.size(), "*");
    }
    EXPECT_EQ(got, c.expect);
  }
  // Values and attributes that would break the header are refused, not sent.
  CookieJar jar({}, nullptr, false);
  jar.add({.name = "a", .value = "x; Domain=evil"});
  jar.add({.name = "b", .value = "ok", .path = "/\r\nX: y"});
  jar.add({.name = "c d", .value = "ok"});
  EXPECT_TRUE(jar.delta().empty());
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(seconds(-5000000000))), "Tue, 23 Jul 1811 15:06:40 GMT");
  // Seconds reach the whole range of the format, which nanoseconds since 1970 do not.
  EXPECT_EQ(http_date(std::chrono::sys_seconds(seconds(253402300799))), "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
}  // namespace tovek::web
