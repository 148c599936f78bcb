// The SAML routes: the login's redirect to the identity provider, the login post-back, the logout
// answers, and the federated login's answers handed back to the web client.
#include "japi/saml/saml.hpp"

#include <gtest/gtest.h>

#include "http/session/session_app.hpp"
#include "japi/saml/deflate.hpp"
#include "util/base64.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "japi/saml/saml_fixture.hpp"
#include "japi/saml/saml_form.hpp"
#include "support/log_capture.hpp"

namespace tovek::japi::saml {
namespace {

using test::body_of;
using test::header_of;

// The SAML routes in an application with sessions and the error pages, and a form login behind
// the SAML login.
class SamlRoutes : public test::SamlPlatformTest {
 protected:
  // Builds a new application for each test, so sessions from one test are not counted in the next.
  // The platform is set up first, and the cache is cleared so that lookups start from the
  // catalogue.
  void SetUp() override {
    SamlPlatformTest::SetUp();
    IDPCAT_CACHE().lock([](IdpcatCache& c) { c.clear(); });
    // The SAML routes as the application mounts them.
    std::vector<web::Route> login = {saml_login()};
    // Answers with a fixed text, by which a test can tell that saml_login passed the request on
    // instead of answering it.
    login.push_back(test::route_of(
        "login_form", "/?<return_url>",
        [](web::Request&) -> web::Task<web::Outcome<web::Response>> { co_return web::Response::text("form login"); },
        4));
    // These go under "/", apart from the login routes, because they answer on paths of their own
    // such as /names.jdb.
    std::vector<web::Route> root = {saml_callback(), saml_logout_postback(), saml_logout_redir(), saml_tfl_postback(),
                                    saml_tfl_redir()};
    app_.emplace(std::vector<std::pair<std::string, std::vector<web::Route>>>{{"/login", std::move(login)},
                                                                             {"/", std::move(root)}});
  }
  // An empty host or cookie leaves the header out altogether, which is how the tests send a
  // request without a Host. Content-Type is set only on a POST.
  web::Response send(web::Method m, std::string_view target, std::string host, std::string body = {},
                     std::string type = "application/x-www-form-urlencoded", std::string cookie = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!host.empty()) headers.emplace_back("Host", host);
    if (m == web::Method::Post) headers.emplace_back("Content-Type", type);
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return app_->send(web::Request::make(m, target, headers, std::move(body)));
  }
  // Posts a url-encoded form to the host that has an identity provider, the case most of the
  // callback and logout tests need.
  web::Response post(std::string_view target, std::string body, std::string cookie = {}) {
    return send(web::Method::Post, target, test::SAML_HOST, std::move(body), "application/x-www-form-urlencoded",
                std::move(cookie));
  }
  web::Response get(std::string_view target, std::string cookie = {}) {
    return send(web::Method::Get, target, test::SAML_HOST, {}, {}, std::move(cookie));
  }
  // The number of sessions in the store, used to show that a route neither started nor ended one.
  size_t sessions() { return app_->store().read()->size(); }
  // The lines of the SAML login's own target.
  static std::vector<std::string> saml_lines(const test::LogCapture& log) {
    std::vector<std::string> out;
    // The space before the target and the ": " after it keep out lines of other modules, also
    // those whose target merely starts with the same name.
    for (const std::string& l : log.lines())
      if (l.find(" tovek::japi::saml: ") != std::string::npos) out.push_back(l);
    return out;
  }

  // Empty until SetUp fills it, because the application must not be built before the platform is
  // ready.
  std::optional<test::SessionApp> app_;
};

TEST_F(SamlRoutes, LoginRedirectsHostsWithAnIdentityProvider) {
  // Neither the port nor the capitals may get in the way of finding the configuration. The return
  // address travels on as the RelayState.
  auto r = send(web::Method::Get, "/login?return_url=%2Ftovek%2F", "WEB.example.com:9443");
  ASSERT_EQ(r.status().code, 302) << body_of(r);
  const std::string location = header_of(r, "Location");
  // rfind with position 0 only looks at the start, so this is a prefix check.
  EXPECT_EQ(location.rfind("https://idp.example.com/sso?SAMLRequest=", 0), 0u) << location;
  EXPECT_NE(location.find("&RelayState=%2Ftovek%2F&SigAlg="), std::string::npos) << location;
  EXPECT_NE(location.find("&Signature="), std::string::npos) << location;

  // A host without a configuration is no error: the SAML login steps aside and the next login
  // route answers.
  EXPECT_EQ(body_of(send(web::Method::Get, "/login", "other.example.com")), "form login");
  EXPECT_EQ(body_of(send(web::Method::Get, "/login", "a;b")), "form login") << "not a host name: never searched";
  // A request without a usable Host is an error and does not fall through to the form login,
  // unlike "a;b" above, which gets as far as the host name check.
  EXPECT_EQ(send(web::Method::Get, "/login", "").status().code, 500) << "no host";
  EXPECT_EQ(send(web::Method::Get, "/login", "a})|@True|({b").status().code, 500) << "no valid host";
}

TEST_F(SamlRoutes, LoginAnswers500WhenThePlatformDoesNotSign) {
  // 0x060e is 1550 in decimal, the number the debug line below shows.
  test::Fault refuse("SECBindSignAuthnRequestData", "0x060e");
  test::LogCapture log;
  EXPECT_EQ(send(web::Method::Get, "/login", test::SAML_HOST).status().code, 500);
  // The error line carries no detail; the platform's status appears only at debug level.
  EXPECT_TRUE(log.has("ERROR tovek::japi::saml: Failed to build authn request!"));
  EXPECT_EQ(log.count_containing("DEBUG tovek::japi::saml: Failed to build authn request: Jurix Error(1550)"), 1u);
}

TEST_F(SamlRoutes, FederatedLoginHandsTheAnswerBackAsPlainText) {
  test::LogCapture log;
  struct Case {
    web::Method method;
    std::string target, body;
    std::string answer;
  };
  // Field names match without regard to case, additional fields such as SigAlg are ignored, and
  // the value is url-decoded once: "%3Cb%3E+x" becomes "<b> x". It is neither base64-decoded nor
  // checked here, as "abc" is no SAML response.
  const Case cases[] = {
      {web::Method::Post, "/QX_saml/login/tovekfl", "SAMLResponse=abc&RelayState=x", "abc"},
      {web::Method::Post, "/QX_saml/login/tovekfl", "samlresponse=abc", "abc"},
      {web::Method::Get, "/QX_saml/login/tovekfl?SAMLResponse=abc&SigAlg=a&Signature=b", "", "abc"},
      {web::Method::Get, "/QX_saml/login/tovekfl?SAMLResponse=%3Cb%3E+x", "", "<b> x"},
  };
  for (const Case& c : cases) {
    auto r = send(c.method, c.target, test::SAML_HOST, c.body);
    ASSERT_EQ(r.status().code, 200) << c.target << " " << c.body;
    EXPECT_EQ(body_of(r), c.answer);
    // Plain text matters because the answer repeats what was sent: "<b>" must not be taken for
    // markup.
    EXPECT_EQ(header_of(r, "Content-Type"), "text/plain");
    // The isolation headers have to be on this answer too, not only on pages.
    EXPECT_EQ(header_of(r, "cross-origin-embedder-policy"), "require-corp");
    EXPECT_EQ(header_of(r, "cross-origin-opener-policy"), "same-origin");
  }
  // One line for each of the four cases.
  EXPECT_EQ(log.count_containing("DEBUG tovek::japi::saml: Forwarding assertion to the client"), 4u);
  for (const std::string& line : log.lines()) {
    if (line.find("tovek::japi::saml") != std::string::npos) {
      EXPECT_EQ(line.find("abc"), std::string::npos) << "the assertion itself is never logged: " << line;
    }
  }
}

TEST_F(SamlRoutes, FederatedLoginNeedsTheAnswerAndAnIdentityProvider) {
  test::LogCapture log;
  // A form without the answer is 422, while a host without an identity provider or a body of
  // another type does not match the route at all and ends as 404.
  EXPECT_EQ(send(web::Method::Post, "/QX_saml/login/tovekfl", test::SAML_HOST, "RelayState=x").status().code, 422);
  EXPECT_EQ(send(web::Method::Get, "/QX_saml/login/tovekfl?RelayState=x", test::SAML_HOST).status().code, 422);
  EXPECT_TRUE(log.has("INFO web::request: Form error: missing field SAMLResponse"));
  EXPECT_EQ(send(web::Method::Post, "/QX_saml/login/tovekfl", "other.example.com", "SAMLResponse=a").status().code,
            404);
  EXPECT_EQ(send(web::Method::Post, "/QX_saml/login/tovekfl", test::SAML_HOST, "SAMLResponse=a",
                 "multipart/form-data; boundary=x")
                .status()
                .code,
            404)
      << "only url-encoded bodies";
}

TEST_F(SamlRoutes, CallbackRefusesWhatIsNoValidResponseAndStartsNoSession) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* line;  // expected among the SAML login's lines
  };
  const std::string good64 = base64::encode("<samlp:Response/>");
  // Bad base64 is the sender's mistake and gives 400; what the platform refuses gives 500.
  // "YWJjZA" is "abcd" without its "==", and in "YWJjZB==" the 'B' sets a bit that belongs to no
  // byte, so strict decoding refuses both. A value that starts with '<' skips the decoding.
  const Case cases[] = {
      {"base64 broken by a line break", "SAMLResponse=" + good64.substr(0, 8) + "%0A" + good64.substr(8), 400,
       "ERROR tovek::japi::saml: Failed to decode saml assertion."},
      {"base64 without its padding", "SAMLResponse=YWJjZA", 400, "ERROR tovek::japi::saml: Failed to decode saml assertion."},
      {"non-zero trailing bits", "SAMLResponse=YWJjZB%3D%3D", 400, "ERROR tovek::japi::saml: Failed to decode saml assertion."},
      {"a response the platform refuses", "SAMLResponse=" + web::encode_component(good64), 500,
       "WARN tovek::japi::saml: Error parsing saml assertion."},
      {"raw XML goes to the platform as it is", "SAMLResponse=%3Cx%2F%3E", 500,
       "WARN tovek::japi::saml: Error parsing saml assertion."},
      {"an empty response too", "SAMLResponse=", 500, "WARN tovek::japi::saml: Error parsing saml assertion."},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a line logged by one case cannot satisfy the next.
    test::LogCapture log;
    auto r = post("/names.jdb?SAMLLogin", c.body);
    EXPECT_EQ(r.status().code, c.status) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name;
    // A refused response must not leave a session cookie behind, just as the count after the loop
    // shows no session in the store.
    EXPECT_TRUE(test::set_cookies(r).empty()) << c.name;
  }
  EXPECT_EQ(sessions(), 0u);

  // The platform saw the bytes as posted: raw XML is its structure, the empty text is empty.
  test::LogCapture log;
  post("/names.jdb?SAMLLogin", "SAMLResponse=%3Cx%2F%3E");
  post("/names.jdb?SAMLLogin", "SAMLResponse=");
  // The two status codes differ, which shows that the platform was given two different texts.
  EXPECT_EQ(log.count_containing("Error parsing saml assertion: Jurix Error(1541)"), 1u);
  EXPECT_EQ(log.count_containing("Error parsing saml assertion: Jurix Error(1539)"), 1u);
}

TEST_F(SamlRoutes, CallbackTakesOnlyUrlEncodedPostsWithoutASession) {
  // The route takes a post only when no session exists, so a posted response cannot replace the
  // login already in place.
  const std::string cookie = app_->login("Jane Doe/Example");
  test::LogCapture log;
  auto with_session = post("/names.jdb?SAMLLogin", "SAMLResponse=%3Cx%2F%3E", cookie);
  EXPECT_EQ(with_session.status().code, 200) << "not processed: the framework's answer for the forward";
  // No line from the SAML login means its handler did not get as far as reading the response.
  EXPECT_TRUE(saml_lines(log).empty());
  // Still the one session from the login above.
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(send(web::Method::Post, "/names.jdb?SAMLLogin", test::SAML_HOST, "x", "multipart/form-data; boundary=b")
                .status()
                .code,
            404);
  // Here the route matches but the form lacks its required field, hence 422 and not 404.
  EXPECT_EQ(post("/names.jdb?SAMLLogin", "RelayState=%2F").status().code, 422);
  EXPECT_EQ(send(web::Method::Post, "/names.jdb?SAMLLogin", "", "SAMLResponse=x").status().code, 500) << "no host";
}

TEST_F(SamlRoutes, LogoutPostBackLogsTheAnswerAndKeepsTheSession) {
  // Most cases share this one session. That works only because the route leaves it alone, so the
  // order of the cases does not matter.
  const std::string cookie = app_->login("Jane Doe/Example");
  struct Case {
    const char* name;
    std::string body, cookie;
    int status;
    std::vector<std::string> lines;
  };
  // "%25%25" decodes to "%%", which is no base64, yet the answer is 302: without a session the
  // value is dropped before decoding. With a session, broken base64 gives 400. A missing answer is
  // accepted and logs nothing, while an empty one logs an empty assertion.
  const Case cases[] = {
      {"no session: not even decoded", "SAMLResponse=%25%25", "", 302,
       {"DEBUG tovek::japi::saml: No session. Ignoring saml response."}},
      {"no answer", "RelayState=x", cookie, 302, {}},
      {"raw XML is logged as it is", "SAMLResponse=%3Cok%2F%3E", cookie, 302,
       {"DEBUG tovek::japi::saml: assertion: \n<ok/>"}},
      {"empty", "SAMLResponse=", cookie, 302, {"DEBUG tovek::japi::saml: assertion: \n"}},
      {"base64", "SAMLResponse=" + web::encode_component(base64::encode("<ok/>")), cookie, 302,
       {"DEBUG tovek::japi::saml: assertion: \n<ok/>"}},
      {"broken base64", "SAMLResponse=YWJj%0AZA%3D%3D", cookie, 400,
       {"ERROR tovek::japi::saml: Failed to base64 decode saml assertion.",
        "DEBUG tovek::japi::saml: Failed to base64 decode saml assertion: " +
            std::string(NOT_BASE64)}},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    auto r = post("/names.jdb?SAMLLogout", c.body, c.cookie);
    EXPECT_EQ(r.status().code, c.status) << c.name;
    // Only the redirects have a target to check; a 400 sends the browser nowhere.
    if (c.status == 302) {
      EXPECT_EQ(header_of(r, "Location"), "/tovek/") << c.name;
    }
    // The whole list is compared, so an additional line fails as well as a missing one.
    EXPECT_EQ(saml_lines(log), c.lines) << c.name;
    EXPECT_TRUE(test::set_cookies(r).empty()) << c.name << ": the session cookie stays";
  }
  // The answer of the identity provider is only logged. Ending the session is not this route's
  // work.
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(send(web::Method::Post, "/names.jdb?SAMLLogout", "other.example.com", "SAMLResponse=a").status().code, 404)
      << "a host without an identity provider never reaches the route";
}

TEST_F(SamlRoutes, LogoutRedirectInflatesBoundedUtf8) {
  const std::string cookie = app_->login("Jane Doe/Example");
  // Packs a text as the redirect binding carries it: deflated, then base64, then url-encoded. The
  // route has to undo these steps in reverse.
  auto packed = [](const std::string& text) { return web::encode_component(base64::encode(*deflate_raw(text))); };
  // 250 characters make pieces of 100, 100 and 50 in the log.
  const std::string text(250, 'a');
  struct Case {
    const char* name;
    std::string query, cookie;
    int status;
    std::vector<std::string> lines;
  };
  const std::string inflate_error = "ERROR tovek::japi::saml: Failed to inflate saml assertion.";
  // An answer with a signature is redirected without being read or logged. The three bytes ff
  // start a block of the reserved type, so inflating fails at once. In "\xc3\x28" the first byte
  // announces a second one that 28 cannot be. 300 KiB of one letter packs small but inflates past
  // the bound. An empty list beside a 400 stands for the inflate error.
  const Case cases[] = {
      {"no session", "&SAMLResponse=%25", "", 302, {"DEBUG tovek::japi::saml: No session. Ignoring saml response."}},
      {"a signed answer is not read", "&SAMLResponse=" + packed("<x/>") + "&SigAlg=a&Signature=b", cookie, 302, {}},
      {"logged in pieces of 100", "&SAMLResponse=" + packed(text) + "&RelayState=r", cookie, 302,
       {"DEBUG tovek::japi::saml: assertion: \n" + std::string(100, 'a') + "\n" + std::string(100, 'a') + "\n" +
        std::string(50, 'a')}},
      {"no '<' shortcut here", "&SAMLResponse=%3Cx%2F%3E", cookie, 400,
       {"ERROR tovek::japi::saml: Failed to base64 decode saml assertion."}},
      {"corrupt stream", "&SAMLResponse=" + web::encode_component(base64::encode("\xff\xff\xff")), cookie, 400, {}},
      {"not UTF-8", "&SAMLResponse=" + packed("\xc3\x28"), cookie, 400, {}},
      {"a bomb", "&SAMLResponse=" + packed(std::string(300 * 1024, 'x')), cookie, 400, {}},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    auto r = get("/names.jdb?SAMLLogout" + c.query, c.cookie);
    EXPECT_EQ(r.status().code, c.status) << c.name;
    auto lines = saml_lines(log);
    if (c.status == 400 && c.lines.empty()) {
      // Two lines are expected, the fixed error and a detail. The detail differs with the cause,
      // so only its presence is checked.
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[0], inflate_error) << c.name;
    } else if (c.status == 400) {
      ASSERT_FALSE(lines.empty()) << c.name;
      // Only the first line is compared; the detail that may follow it is left open.
      EXPECT_EQ(lines[0], c.lines[0]) << c.name;
    } else {
      // For a redirect the complete list must match, also when it is empty.
      EXPECT_EQ(lines, c.lines) << c.name;
    }
  }
  EXPECT_EQ(sessions(), 1u);
}

TEST(SamlForm, ReadsFieldsLenientlyOrStrictly) {
  // Keeps order and duplicates as given, since both decide the results below.
  auto fields = [](std::vector<std::pair<std::string, std::string>> f) {
    web::FormFields out;
    for (auto& [n, v] : f) out.push(n, v);
    return out;
  };
  // Lenient reading ignores case in the names, takes the first of two values and passes over
  // unknown fields such as SigAlg.
  auto lenient = saml_form(fields({{"samlresponse", "A"}, {"RELAYSTATE", "r"}, {"SAMLResponse", "B"}, {"SigAlg", "s"}}),
                           web::FormMode::Lenient);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->saml_response, "A") << "the first value counts";
  EXPECT_EQ(lenient->relay_state, "r");

  auto strict = saml_form(fields({{"SAMLResponse", "A"}, {"SigAlg", "s"}, {"Signature", "t"}}), web::FormMode::Strict);
  ASSERT_FALSE(strict);
  // Strict reading reports all unexpected fields together, in the order they came, and does not
  // stop at the first.
  EXPECT_EQ(strict.error(), (std::vector<std::string>{"unexpected field SigAlg", "unexpected field Signature"}));
  // The names differ only in case, so they are the same field given twice, which strict reading
  // refuses.
  EXPECT_FALSE(saml_form(fields({{"SAMLResponse", "A"}, {"samlresponse", "B"}}), web::FormMode::Strict));
  // "_method" is let through even in strict mode.
  EXPECT_TRUE(saml_form(fields({{"SAMLResponse", "A"}, {"_method", "x"}}), web::FormMode::Strict));
  auto missing = saml_form(fields({{"RelayState", "r"}}), web::FormMode::Lenient);
  ASSERT_FALSE(missing);
  // The response is required in lenient mode too; a relay state alone is not enough.
  EXPECT_EQ(missing.error(), std::vector<std::string>{"missing field SAMLResponse"});
  // An empty response still counts as present, which is why the callback can hand an empty text to
  // the platform. A relay state that was not sent stays unset instead of becoming empty.
  auto no_relay = saml_form(fields({{"SAMLResponse", ""}}), web::FormMode::Strict);
  ASSERT_TRUE(no_relay);
  EXPECT_FALSE(no_relay->relay_state);
}

}  // namespace
}  // namespace tovek::japi::saml
