// The form login's routes, the user configuration and the logout route, in memory over sessions
// put straight into the store. The whole login with a person lookup runs in the e2e tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/logout.hpp"
#include "http/session/saml_link.hpp"
#include "http/session/session_app.hpp"
#include "http/templates/login.hpp"
#include "http/user_config.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"

namespace tovek::http {
namespace {

using test::body_of;
using test::header_of;
using test::set_cookies;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives the login, user configuration and logout routes with requests that differ in session,
// cookies, query and body, and checks what comes back. A test builds a SessionApp from this route
// table, calls login to put a session into the store, and sends the cookie it returns with get or
// post. Where a request may change a session, the test also looks into the store afterwards. The
// SAML cases hand the app a FakeSaml through its setup callback. One test needs no app: it
// compares the configuration's own JSON text with the library's.
std::vector<std::pair<std::string, std::vector<web::Route>>> login_app_routes() {
  // As the application mounts them.
  return {{"/", {logout()}},
          {"/login", {templates::logged_in(), templates::login_form(), templates::login(), templates::login_err()}},
          {"/tovek/", {uconf(), uconf_unauth_mobile(), uconf_unauth()}}};
}

// The SAML login as the logout route sees it: every host has an identity provider whose logout
// request can (or cannot) be signed. Its configuration is never looked into here, so none is made.
class FakeSaml final : public session::SamlLink {
 public:
  explicit FakeSaml(bool signs) : signs_(signs) {}
  web::Outcome<session::SamlConfigRef> config_for(web::Request&) const override { return session::SamlConfigRef{}; }
  japi::JResult<std::string> build_logout_redirect(session::SamlConfigRef,
                                                   std::optional<std::string> name_id) const override {
    // An error here is what makes the logout route fall back to its local redirect and write its
    // warning, as LogoutTable expects.
    if (!signs_) return make_unexpected(japi::JurixError{0, 0, "cannot sign"});
    // The name goes into the URL, so a test can read from the Location which one the route passed.
    // A session made by login has none, hence `for=nobody`.
    return "https://idp.example/slo?for=" + name_id.value_or("nobody");
  }

 private:
  bool signs_;
};

class LoginRoutes : public test::PlatformTest {};

// A local URL in the query wins and leaves the stored one alone; otherwise the stored one is taken
// out and used if it is local, and `/tovek/` is the last resort. The refused rows decode to an
// absolute URL, `//evil`, `/\evil` and slash, tab, slash. Browsers read a backslash as a slash and
// drop tabs, so the last three would all leave the host.
TEST_F(LoginRoutes, LoggedInFollowsOnlyLocalReturnUrls) {
  test::SessionApp app(login_app_routes());
  struct Case {
    std::optional<std::string> stored;
    const char* query;
    const char* location;
    bool stored_after;  // the stored URL is still there afterwards
  } cases[] = {
      {"/tovek/#/mail", "?return_url=%2Ftovek%2FuserConfig.json", "/tovek/userConfig.json", true},
      {"/tovek/#/mail", "", "/tovek/#/mail", false},
      {std::nullopt, "?return_url=", "/tovek/", false},
      {"/tovek/#/mail", "?return_url=https%3A%2F%2Fevil", "/tovek/#/mail", false},
      {"/tovek/#/mail", "?return_url=%2F%2Fevil", "/tovek/#/mail", false},
      {"/tovek/#/mail", "?return_url=%2F%5Cevil", "/tovek/#/mail", false},
      {"/tovek/#/mail", "?return_url=%2F%09%2Fevil", "/tovek/#/mail", false},
      {"//evil", "", "/tovek/", false},
      {"/\\evil", "?return_url=%ZZ", "/tovek/", false},  // an undecodable query is no return URL
  };
  for (const auto& c : cases) {
    // A new login for each row, because the visit may take the stored URL out of the session.
    const std::string cookie = app.login("Jane Doe/Example", "Mail1/Example", c.stored);
    auto res = app.get(std::string("/login") + c.query, {{"Cookie", cookie}});
    EXPECT_EQ(res.status().code, 302) << c.query;
    EXPECT_EQ(header_of(res, "Location"), c.location) << c.query;
    // The response alone cannot tell a URL that was read from one that was taken, so the session
    // itself is looked up.
    auto state = session::find_session(app.store(), app.last_uuid());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->read()->return_url.has_value(), c.stored_after) << c.query;
  }
  // After the take, the next visit goes home.
  const std::string cookie = app.login("Jane Doe/Example", "Mail1/Example", "/tovek/#/auth=true");
  EXPECT_EQ(header_of(app.get("/login", {{"Cookie", cookie}}), "Location"), "/tovek/#/auth=true");
  EXPECT_EQ(header_of(app.get("/login", {{"Cookie", cookie}}), "Location"), "/tovek/");
  // A local return URL that cannot stand in a Location is refused with 500, never sent.
  auto bad = app.get("/login?return_url=%2Fa%20b", {{"Cookie", cookie}});
  EXPECT_EQ(bad.status().code, 500);
  EXPECT_EQ(header_of(bad, "Location"), "<none>");
}

// Without a session the page is shown, and the return URL from the query comes back as the value
// of a form field.
TEST_F(LoginRoutes, LoginPageWithoutASession) {
  test::SessionApp app(login_app_routes());
  // The value decodes to a quote and a bracket that would close the attribute, followed by a
  // script element.
  auto res = app.get("/login?return_url=%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", {{"Accept-Language", "fr"}});
  EXPECT_EQ(res.status().code, 200);
  EXPECT_EQ(header_of(res, "Content-Type"), "text/html; charset=utf-8");
  const std::string page = body_of(res);
  EXPECT_NE(page.find("<title>Connexion à Zorvik Tovek</title>"), std::string::npos);
  // Quotes, angle brackets and the slash become entities, so the whole text stays inside the
  // attribute.
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;&#x2F;script&gt;\""), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // The field is there even when the query names no URL. The form needs it, since a post without
  // `return_url` is answered with 422.
  EXPECT_NE(test::body_of(app.get("/login")).find("id=\"return_url\" name=\"return_url\" value=\"\""),
            std::string::npos);
}

// Two kinds of refusal: a visitor who is already logged in or sends JSON is redirected to
// `/login`, while a form that cannot be read gets an error status. Missing fields and the cut-off
// escape `%2` give 422, and a body of more than 40,000 bytes gives 413.
TEST_F(LoginRoutes, PostsThatStartNoSession) {
  test::SessionApp app(login_app_routes());
  const std::string cookie = app.login("Jane Doe/Example");
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* label;
    std::string content_type, body;
    Headers headers;
    int status;
  } cases[] = {
      {"already logged in", form, "URL=%2F&USERID=x&return_url=", {{"Cookie", cookie}}, 302},
      {"a JSON body", "application/json", "{\"USERID\":\"x\"}", {}, 302},
      {"no URL", form, "USERID=x&return_url=", {}, 422},
      {"no return_url", form, "URL=%2F&USERID=x", {}, 422},
      {"multipart without USERID", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"URL\"\r\n\r\n/\r\n--b--\r\n", {}, 422},
      {"a broken escape", form, "URL=%2&USERID=x&return_url=", {}, 422},
      {"over the form limit", form, "URL=%2F&return_url=&USERID=" + std::string(40000, 'a'), {}, 413},
  };
  // Counted after the login above, so that session is included and the same number at the end
  // means that no post added one.
  const size_t sessions = app.store().read()->size();
  for (const auto& c : cases) {
    auto res = app.post("/login", c.content_type, c.body, c.headers);
    EXPECT_EQ(res.status().code, c.status) << c.label;
    if (c.status == 302) {
      EXPECT_EQ(header_of(res, "Location"), "/login") << c.label;
    }
    // This holds for the row with a live session too: its cookie is not issued again.
    EXPECT_TRUE(set_cookies(res).empty()) << c.label;
  }
  EXPECT_EQ(app.store().read()->size(), sessions);
}

// The second USERID comes after another field, so the repeat is recognised by name and not by
// being adjacent.
TEST_F(LoginRoutes, LoginFormTakesTheFirstOccurrenceOfEachField) {
  web::FormFields fields;
  fields.push("USERID", "first");
  fields.push("URL", "/");
  fields.push("USERID", "second");
  fields.push("return_url", "");
  auto form = templates::Login::from_fields(fields);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->USERID, "first");
  // An empty value counts as present; only a field that is missing altogether makes the form
  // unreadable.
  EXPECT_EQ(form->return_url, "");
}

// One path, three kinds of answer: the JSON for a session, a redirect to the login for the mobile
// client without one, and a bare 401 for other callers without one.
TEST_F(LoginRoutes, UserConfigTable) {
  test::SessionApp app(login_app_routes());
  const std::string cookie = app.login("Jane Doe/Example", "Mail1/Example");
  auto res = app.get("/tovek/userConfig.json", {{"Cookie", cookie}});
  EXPECT_EQ(res.status().code, 200);
  EXPECT_EQ(header_of(res, "Content-Type"), "application/json");
  // With no identity provider the `deployJDB` key is left out, not written as null.
  EXPECT_EQ(body_of(res), R"({"userCN":"Jane Doe/Example","homeServerCN":"Mail1/Example"})");

  // A session may lack a home server. The configuration cannot be answered without it, so the
  // request ends in 500.
  const std::string homeless = app.login("Nomad", std::nullopt);
  EXPECT_EQ(app.get("/tovek/userConfig.json", {{"Cookie", homeless}}).status().code, 500);

  auto mobile = app.get("/tovek/userConfig.json", {{"Cookie", "X-TOVEK-CLIENT=mobile"}});
  EXPECT_EQ(mobile.status().code, 302);
  // The path is percent-encoded into the query, in the form that the logged-in route decodes and
  // follows as a local URL.
  EXPECT_EQ(header_of(mobile, "Location"), "/login?return_url=%2Ftovek%2FuserConfig.json");

  // Near misses of the mobile cookie: another case, a longer value, a quoted value, and the name
  // sent as a header. The match is exact, so they all get the plain 401.
  for (const Headers& headers :
       {Headers{}, Headers{{"Cookie", "X-TOVEK-CLIENT=Mobile"}}, Headers{{"Cookie", "X-TOVEK-CLIENT=mobile2"}},
        Headers{{"Cookie", "X-TOVEK-CLIENT=\"mobile\""}}, Headers{{"X-TOVEK-CLIENT", "mobile"}}}) {
    auto unauth = app.get("/tovek/userConfig.json", headers);
    EXPECT_EQ(unauth.status().code, 401);
    EXPECT_EQ(body_of(unauth), "");
    EXPECT_EQ(header_of(unauth, "X-Tovek-SAML-Enabled"), "false");
    EXPECT_EQ(header_of(unauth, "X-Tovek-OIDC-Enabled"), "false");
    EXPECT_EQ(header_of(unauth, "X-Pelmar-Server-Name"), "Server1/Example");
  }

  // With a SAML identity provider for the host: the header says so and the deploy database is named.
  test::SessionApp saml(login_app_routes(), {}, true,
                        [](web::App& a) { a.manage<session::SamlLink>(std::make_shared<FakeSaml>(true)); });
  EXPECT_EQ(header_of(saml.get("/tovek/userConfig.json"), "X-Tovek-SAML-Enabled"), "true");
  // login is called without a home server here, and the answer shows the helper's default,
  // `Mail1/Example`.
  EXPECT_EQ(body_of(saml.get("/tovek/userConfig.json", {{"Cookie", saml.login("Jane Doe/Example")}})),
            R"({"userCN":"Jane Doe/Example","homeServerCN":"Mail1/Example","deployJDB":"/tovek/config/deploy.jdb"})");
}

// The answer written directly must be the JSON writer's to the byte, also for the texts it escapes
// or mends (those take the writer's road).
TEST(UserConfigJson, EveryTextWritesAsTheJsonWriterDoes) {
  // The first four need no escape: empty, plain, multi-byte UTF-8 and DEL. Then come quotes,
  // backslashes and control characters, which JSON must escape. The last three are not valid
  // UTF-8: stray bytes, an encoded surrogate and an overlong slash.
  const std::string texts[] = {"", "Jane Doe/Example", "Jos\xc3\xa9 \xf0\x9f\x98\x80/Example", "del\x7f",
                               "say \"hi\"", "back\\slash", "tab\tline\nend\x01\x1f", "bad \xff\xc3(",
                               "\xed\xa0\x80 surrogate", "over\xc0\xaflong"};
  for (const std::string& t : texts) {
    for (const std::optional<std::string>& deploy : {std::optional<std::string>(), std::optional<std::string>(t)}) {
      // The ordered variant keeps the keys as inserted. The default json type sorts them, which
      // would put `deployJDB` first and break the byte comparison.
      nlohmann::ordered_json j;
      j["userCN"] = t;
      j["homeServerCN"] = "Mail1/" + t;
      if (deploy) j["deployJDB"] = *deploy;
      // Indent -1 writes one compact line, false leaves non-ASCII text unescaped, and replace puts
      // U+FFFD in place of invalid bytes where the default handler would throw.
      const std::string expected = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      EXPECT_EQ((UserConfig{t, "Mail1/" + t, deploy}.to_json()), expected) << t;
    }
  }
}

// Logout removes the session from the store and the cookie from the browser, whether or not the
// identity provider can be told.
TEST_F(LoginRoutes, LogoutTable) {
  const std::string deleted = "session=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  {
    test::SessionApp app(login_app_routes());
    // With no session there is nothing to end, so the answer is the redirect without any cookie.
    auto res = app.get("/QX_Logout");
    EXPECT_EQ(header_of(res, "Location"), "/tovek/");
    EXPECT_TRUE(set_cookies(res).empty());

    const std::string cookie = app.login("Jane Doe/Example");
    // Unlike the login, logout does not follow a URL from the query.
    res = app.get("/QX_Logout?return=https%3A%2F%2Fevil", {{"Cookie", cookie}});
    EXPECT_EQ(res.status().code, 302);
    EXPECT_EQ(header_of(res, "Location"), "/tovek/");
    EXPECT_EQ(set_cookies(res), std::vector<std::string>{deleted});
    EXPECT_EQ(session::find_session(app.store(), app.last_uuid()), nullptr);
  }
  for (bool signs : {true, false}) {
    test::SessionApp app(login_app_routes(), {}, true,
                         [&](web::App& a) { a.manage<session::SamlLink>(std::make_shared<FakeSaml>(signs)); });
    const std::string cookie = app.login("Jane Doe/Example");
    // Capturing starts after the login, so the log holds what the logout wrote.
    test::LogCapture log;
    auto res = app.get("/QX_Logout", {{"Cookie", cookie}});
    EXPECT_EQ(header_of(res, "Location"), signs ? "https://idp.example/slo?for=nobody" : "/tovek/");
    EXPECT_EQ(set_cookies(res), std::vector<std::string>{deleted});
    EXPECT_EQ(session::find_session(app.store(), app.last_uuid()), nullptr);
    // The warning must appear exactly when signing fails, so a successful logout stays silent
    // about it.
    EXPECT_EQ(log.has("WARN tovek::http: Failed to build SAML logout request."), !signs);
  }
}

}  // namespace
}  // namespace tovek::http
