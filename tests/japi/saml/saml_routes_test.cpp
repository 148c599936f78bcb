// The SAML routes that need no session: the login's redirect to the identity provider, and the
// federated login's answers handed back to the web client.
#include "japi/saml/saml.hpp"

#include <gtest/gtest.h>

#include "http/app_fixture.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "japi/saml/saml_fixture.hpp"
#include "japi/saml/saml_form.hpp"
#include "pelmar/log_capture.hpp"

namespace tovek::japi::saml {
namespace {

using test::body_of;
using test::header_of;

// The SAML routes with the application's error pages, and a form login behind the SAML login.
class SamlRoutes : public test::SamlPlatformTest {
 protected:
  void SetUp() override {
    SamlPlatformTest::SetUp();
    IDPCAT_CACHE().lock([](IdpcatCache& c) { c.clear(); });
    web::App app{web::Settings{}};
    app.mount("/login", {saml_login(), web::Route{.name = "login_form", .method = web::Method::Get,
                                                  .uri = "/?<return_url>", .rank = 4,
                                                  .handler = [](web::Request&) -> web::Task<web::Outcome<web::Response>> {
                                                    co_return web::Response::text("form login");
                                                  }}});
    app.mount("/", {saml_tfl_postback(), saml_tfl_redir()});
    app.manage(http::templates::register_templates().value());
    app.register_catcher("/", web::status::NotFound, http::templates::not_found);
    app.register_catcher("/", web::status::InternalServerError, http::templates::internal_error);
    auto server = test::run_task(io_, std::move(app).prepare());
    ASSERT_TRUE(server) << server.error().report();
    server_.emplace(std::move(*server));
  }
  web::Response send(web::Method m, std::string_view target, std::string host, std::string body = {},
                     std::string type = "application/x-www-form-urlencoded") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!host.empty()) headers.emplace_back("Host", host);
    if (m == web::Method::Post) headers.emplace_back("Content-Type", type);
    web::Request req = web::Request::make(m, target, headers, std::move(body));
    return test::run_task(io_, server_->respond(req));
  }

  boost::asio::io_context io_;
  std::optional<web::Server> server_;
};

TEST_F(SamlRoutes, LoginRedirectsHostsWithAnIdentityProvider) {
  auto r = send(web::Method::Get, "/login?return_url=%2Ftovek%2F", "WEB.example.com:9443");
  ASSERT_EQ(r.status().code, 302) << body_of(r);
  const std::string location = header_of(r, "Location");
  EXPECT_EQ(location.rfind("https://idp.example.com/sso?SAMLRequest=", 0), 0u) << location;
  EXPECT_NE(location.find("&RelayState=%2Ftovek%2F&SigAlg="), std::string::npos) << location;
  EXPECT_NE(location.find("&Signature="), std::string::npos) << location;

  EXPECT_EQ(body_of(send(web::Method::Get, "/login", "other.example.com")), "form login");
  EXPECT_EQ(body_of(send(web::Method::Get, "/login", "a;b")), "form login") << "not a host name: never searched";
  EXPECT_EQ(send(web::Method::Get, "/login", "").status().code, 500) << "no host";
  EXPECT_EQ(send(web::Method::Get, "/login", "a})|@True|({b").status().code, 500) << "no valid host";
}

TEST_F(SamlRoutes, LoginAnswers500WhenThePlatformDoesNotSign) {
  test::Fault refuse("SECBindSignAuthnRequestData", "0x060e");
  test::LogCapture log;
  EXPECT_EQ(send(web::Method::Get, "/login", test::SAML_HOST).status().code, 500);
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
    EXPECT_EQ(header_of(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header_of(r, "cross-origin-embedder-policy"), "require-corp");
    EXPECT_EQ(header_of(r, "cross-origin-opener-policy"), "same-origin");
    EXPECT_EQ(header_of(r, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(log.count_containing("DEBUG tovek::japi::saml: Forwarding assertion to the client"), 4u);
  for (const std::string& line : log.lines()) {
    if (line.find("tovek::japi::saml") != std::string::npos) {
      EXPECT_EQ(line.find("abc"), std::string::npos) << "the assertion itself is never logged: " << line;
    }
  }
}

TEST_F(SamlRoutes, FederatedLoginNeedsTheAnswerAndAnIdentityProvider) {
  test::LogCapture log;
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

TEST(SamlForm, ReadsFieldsLenientlyOrStrictly) {
  auto fields = [](std::vector<std::pair<std::string, std::string>> f) {
    web::FormFields out;
    for (auto& [n, v] : f) out.push(n, v);
    return out;
  };
  auto lenient = saml_form(fields({{"samlresponse", "A"}, {"RELAYSTATE", "r"}, {"SAMLResponse", "B"}, {"SigAlg", "s"}}),
                           web::FormMode::Lenient);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->saml_response, "A") << "the first value counts";
  EXPECT_EQ(lenient->relay_state, "r");

  auto strict = saml_form(fields({{"SAMLResponse", "A"}, {"SigAlg", "s"}, {"Signature", "t"}}), web::FormMode::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), (std::vector<std::string>{"unexpected field SigAlg", "unexpected field Signature"}));
  EXPECT_FALSE(saml_form(fields({{"SAMLResponse", "A"}, {"samlresponse", "B"}}), web::FormMode::Strict));
  EXPECT_TRUE(saml_form(fields({{"SAMLResponse", "A"}, {"_method", "x"}}), web::FormMode::Strict));
  auto missing = saml_form(fields({{"RelayState", "r"}}), web::FormMode::Lenient);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::vector<std::string>{"missing field SAMLResponse"});
  auto no_relay = saml_form(fields({{"SAMLResponse", ""}}), web::FormMode::Strict);
  ASSERT_TRUE(no_relay);
  EXPECT_FALSE(no_relay->relay_state);
}

}  // namespace
}  // namespace tovek::japi::saml
