// The routes that need no session and the plain-HTTP listener's redirect to HTTPS, answered through
// the whole application.
#include "http/http.hpp"

#include <gtest/gtest.h>

#include "config/config_test_support.hpp"
#include "http/app_fixture.hpp"
#include "pelmar/caches.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"

namespace tovek::http {
namespace {

using test::body_of;
using test::header_of;

using config::test::store_of;

TEST(HttpsRedirectTest, AddressFromHostConfigurationAndTarget) {
  struct Case {
    const char* config;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* location;
  };
  const Case cases[] = {
      // The Host header's port is the port the request came to, not the HTTPS one.
      {"", "/tovek/?lang=de", {{"Host", "h.example:9080"}}, "https://h.example:9443/tovek/?lang=de"},
      {"", "/tovek/?lang=de", {}, "https://0.0.0.0:9443/tovek/?lang=de"},
      {"host: cfg.example\n", "/tovek/?lang=de", {}, "https://cfg.example:9443/tovek/?lang=de"},
      {"host: cfg.example\n", "/x", {{"Host", "h.example"}}, "https://h.example:9443/x"},
      {"host: 12\n", "/x", {}, "https://0.0.0.0:9443/x"},
      {"port: 65979\n", "/x", {{"Host", "h.example"}}, "https://h.example:9443/x"},  // out of range: the default
      {"port: '9444'\n", "/x", {{"Host", "h.example"}}, "https://h.example:9443/x"},
      {"port: 8443\n", "/x/", {{"Host", "[::1]:9080"}}, "https://[::1]:8443/x/"},
      {"", "/x", {{"Host", "10.0.0.1.nip.io:9080"}}, "https://10.0.0.1.nip.io:9443/x"},
      // Path and query go out as they came, escapes and all; what cannot stand in a URL is escaped.
      {"", "/a%20b/c?x=%2F&&y", {{"Host", "h.example"}}, "https://h.example:9443/a%20b/c?x=%2F&&y"},
      {"", "/a\"b?q={x}", {{"Host", "h.example"}}, "https://h.example:9443/a%22b?q=%7Bx%7D"},
      {"", "//evil.example/x", {{"Host", "h.example"}}, "https://h.example:9443//evil.example/x"},
      // A listen address written as a bare IPv6 literal stands in brackets.
      {"host: \"::1\"\n", "/x", {}, "https://[::1]:9443/x"},
      // An absolute-form target names the host; its Host field does not.
      {"", "http://abs.example:9080/x?y", {{"Host", "h.example"}}, "https://abs.example:9443/x?y"},
      // Fixed-path routes with default ranks stand before the catch-all, explicitly ranked ones after.
      {"", "/", {{"Host", "h.example"}}, "/tovek/"},
      {"", "/tovek/userConfig.json", {{"Host", "h.example"}}, "https://h.example:9443/tovek/userConfig.json"},
  };
  for (const auto& c : cases) {
    auto store = store_of(c.config);
    test::TestApp app(&store);
    ASSERT_TRUE(app.ready());
    auto res = app.get(c.target, c.headers);
    EXPECT_EQ(res.status().code, 302) << c.config << c.target;
    EXPECT_EQ(header_of(res, "Location"), c.location) << c.config << c.target;
    EXPECT_EQ(body_of(res), "") << c.target;
  }
}

TEST(HttpsRedirectTest, AnAddressThatIsNoUriIsABadRequest) {
  // A configured host that cannot stand in a URI gives no Location at all.
  auto store = store_of("host: \"bad host\"\n");
  test::TestApp app(&store);
  auto res = app.get("/x");
  EXPECT_EQ(res.status().code, 400);
  EXPECT_FALSE(res.has_header("Location"));

  // Targets that are no path never become part of the address (the listener refuses them before
  // this; the guard does not rely on it), nor does a broken escape or a host with a port in it.
  auto plain = store_of("host: \"h.example:1\"\n");
  test::TestApp other(&plain);
  for (const char* target : {"@evil.example/x", "*", "http:/x", "/x?a=%zz"}) {
    auto r = other.get(target, {{"Host", "h.example"}});
    EXPECT_EQ(r.status().code, 400) << target;
    EXPECT_FALSE(r.has_header("Location")) << target;
  }
  EXPECT_EQ(other.get("/x").status().code, 400);  // the configured host names a port
}

TEST(HttpsRedirectTest, SecureRequestsAreServedWhereTheyAre) {
  auto store = store_of("");
  // What trustProxy: true makes of the server settings.
  web::Settings trusting;
  trusting.proxy_proto_header = "x-forwarded-proto";
  test::TestApp behind_proxy(&store, trusting);
  auto served = behind_proxy.get("/tovek/index.html", {{"Host", "h.example"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(served.status().code, 200);
  EXPECT_EQ(body_of(served), "client file");
  // The proxy said plain HTTP: redirected.
  auto plain = behind_proxy.get("/tovek/index.html", {{"Host", "h.example"}, {"X-Forwarded-Proto", "http"}});
  EXPECT_EQ(plain.status().code, 302);

  // Without a trusted proxy the header is anyone's to send.
  test::TestApp direct(&store);
  auto redirected = direct.get("/tovek/index.html", {{"Host", "h.example"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(redirected.status().code, 302);
  EXPECT_EQ(header_of(redirected, "Location"), "https://h.example:9443/tovek/index.html");
}

TEST(HttpsRedirectTest, OnlyGetIsRedirected) {
  auto store = store_of("");
  test::TestApp app(&store);
  auto post = app.send(web::Request::make(web::Method::Post, "/login", {{"Host", "h.example"}}));
  EXPECT_EQ(post.status().code, 404);
  auto head = app.send(web::Request::make(web::Method::Head, "/login", {{"Host", "h.example"}}));
  EXPECT_EQ(head.status().code, 302);
  EXPECT_EQ(header_of(head, "Location"), "https://h.example:9443/login");
}

TEST(SiteRoutesTest, RootAndOldLinks) {
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"/", 302, "/tovek/"},
      {"/tovek/jurix?link=abc", 302, "/tovek/#/abc"},
      {"/tovek/jurix?link=abc%2Fdef&other=1", 302, "/tovek/#/abc/def"},
      {"/tovek/jurix", 302, "/tovek/#/"},
      {"/tovek/jurix?link=", 302, "/tovek/#/"},
      // A decoded space, or a line break that would end the header, cannot become a Location.
      {"/tovek/jurix?link=a%20b", 500, "<none>"},
      {"/tovek/jurix?link=a+b", 500, "<none>"},
      {"/tovek/jurix?link=x%0D%0ASet-Cookie:%20a=b", 500, "<none>"},
      {"/tovek/jurix?link=a%23b", 500, "<none>"},  // a second fragment
  };
  test::TestApp app;
  ASSERT_TRUE(app.ready());
  for (const auto& c : cases) {
    auto res = app.get(c.target);
    EXPECT_EQ(res.status().code, c.status) << c.target;
    EXPECT_EQ(header_of(res, "Location"), c.location) << c.target;
    if (c.status == 500) {
      EXPECT_EQ(test::title_of(res), "Internal Server Error") << c.target;
    }
  }
}

TEST(SiteRoutesTest, NowhereIsTheNotFoundPage) {
  auto store = store_of("");
  test::TestApp app(&store);  // before the catch-all on the plain-HTTP listener too
  auto res = app.get("/nowhere/notfound", {{"Host", "h.example"}});
  EXPECT_EQ(res.status().code, 404);
  EXPECT_EQ(test::title_of(res), "Not Found");
  EXPECT_EQ(header_of(res, "Content-Type"), "text/html; charset=utf-8");
}

class ExtensionIdTest : public test::PlatformTest {
 protected:
  static void forget_settings() {
    pelmar::INI_CACHE().lock([](pelmar::IniCache& c) { c.clear(); });
  }
  void TearDown() override {
    test::adm({"unset", "TOV_KORVEL_EXTENSION_ID"});
    forget_settings();
    PlatformTest::TearDown();
  }
};

TEST_F(ExtensionIdTest, TheSettingAsTextEmptyWhenUnset) {
  forget_settings();
  test::TestApp app;
  auto unset = app.get("/tovek/extid");
  EXPECT_EQ(unset.status().code, 200);
  EXPECT_EQ(body_of(unset), "");
  EXPECT_EQ(header_of(unset, "Content-Type"), "text/plain; charset=utf-8");

  admin({"set", "TOV_KORVEL_EXTENSION_ID", "abcdefghijklmnop"});
  forget_settings();
  auto set = app.get("/tovek/extid");
  EXPECT_EQ(set.status().code, 200);
  EXPECT_EQ(body_of(set), "abcdefghijklmnop");
}

class AcmeChallengeTest : public test::PlatformTest {
 protected:
  static void SetUpTestSuite() {
    test::platform_data_dir();
    static bool added = false;
    if (added) return;
    added = true;
    admin({"acme", "add", "T0k-en_9", "T0k-en_9.key-authorisation"});
    admin({"acme", "add", "empty_content", ""});
  }
};

TEST_F(AcmeChallengeTest, FoundByTheWholePathNeverRedirected) {
  auto store = store_of("");
  test::TestApp app(&store);
  auto found = app.get("/.well-known/acme-challenge/T0k-en_9", {{"Host", "h.example"}});
  EXPECT_EQ(found.status().code, 200);
  EXPECT_EQ(body_of(found), "T0k-en_9.key-authorisation");
  EXPECT_EQ(header_of(found, "Content-Type"), "text/plain; charset=utf-8");

  auto empty = app.get("/.well-known/acme-challenge/empty_content", {{"Host", "h.example"}});
  EXPECT_EQ(empty.status().code, 200);
  EXPECT_EQ(body_of(empty), "");

  test::LogCapture log;
  for (const char* token : {"unknown", "t0k-en_9", "T0k-en_9%22", "%22)%20%7C%20@True%20%7C%20(%22"}) {
    auto res = app.get(std::string("/.well-known/acme-challenge/") + token, {{"Host", "h.example"}});
    EXPECT_EQ(res.status().code, 404) << token;
    EXPECT_EQ(test::title_of(res), "Not Found") << token;
  }
  EXPECT_EQ(log.count_containing("WARN tovek::http: Failed to fetch acme challenge: "), 4u);
  EXPECT_EQ(log.count_containing("No acme challenge found for /.well-known/acme-challenge/unknown."), 1u);
}

TEST_F(AcmeChallengeTest, AnEmptyKeyForwards) {
  // The router drops empty segments, so only a direct call can pass an empty key.
  auto empty = answer_acme_challenge("");
  ASSERT_TRUE(empty.is_forward());
  EXPECT_EQ(empty.status().code, 422);
  // Without a token the path is not the ACME route's: the catch-all redirects it.
  auto store = store_of("");
  test::TestApp app(&store);
  EXPECT_EQ(app.get("/.well-known/acme-challenge/", {{"Host", "h.example"}}).status().code, 302);
}

}  // namespace
}  // namespace tovek::http
