// The LTPA2 road of the session guard: a request without a usable "session" cookie whose LTPA2
// cookie holds a valid token of a domain of this server gets a session on its own answer.
#include <gtest/gtest.h>

#include "http/session/guards.hpp"
#include "http/session/session_app.hpp"
#include "support/log_capture.hpp"
#include "pelmar/async_caches.hpp"
#include "pelmar/ltpa_fixture.hpp"
#include "rt/runtime.hpp"
#include "util/base64.hpp"
#include "web/request.hpp"

namespace tovek::http::session {
namespace {

using test::route_of;
using test::set_cookies;
using Task = web::Task<web::Outcome<web::Response>>;

// Two guards of one request, both falling through to the LTPA road.
Task twice(web::Request& req) {
  WEB_TRY(a, co_await AuthenticatedSession::from_request(req));
  WEB_TRY(b, co_await AuthenticatedSession::from_request(req));
  co_return web::Response::text(a.uuid() == b.uuid() ? "same" : "differ");
}

std::vector<std::pair<std::string, std::vector<web::Route>>> routes() {
  auto routes = test::who_routes();
  routes.push_back(route_of("twice", "/twice", twice));
  return {{"/", std::move(routes)}};
}

constexpr const char* HOST = "mail.example.com";
constexpr const char* FAILED_READ = "INFO tovek::http::session: Failure reading ltpa cookie.";
constexpr const char* FAILED_LOOKUP = "INFO tovek::http::session: Lookup user in ltpa cookie failed.";

class LtpaRoadTest : public test::LtpaDocumentsTest {
 protected:
  static void SetUpTestSuite() {
    LtpaDocumentsTest::SetUpTestSuite();
    admin_once("ltpa persons", {{"person", "add", "CN=Jane Roe/O=Example", "--mail-server", "CN=Mail1/O=Example"},
                                {"person", "add", "CN=Sam Twin/O=A", "--mail-server", "CN=Mail1/O=Example"},
                                {"person", "add", "CN=Sam Twin/O=B", "--mail-server", "CN=Mail1/O=Example"}});
  }
  void SetUp() override {
    LtpaDocumentsTest::SetUp();
    pelmar::PERSON_LOOKUP_CACHE().lock_write_blocking()->clear();
    add_document(usable(".example.com", *keys_));
  }
  ~LtpaRoadTest() override { runtime_->shutdown(std::chrono::seconds(5)); }
  static web::Request request(const std::string& target, const std::string& cookies) {
    return web::Request::make(web::Method::Get, target, {{"Host", HOST}, {"Cookie", cookies}});
  }
  static std::string ltpa(const std::string& token) { return "LtpaToken2=" + token; }
  static size_t sessions(test::SessionApp& app) { return app.store().write()->size(); }

  // The person lookup walks the directory on the runtime's blocking pool.
  std::unique_ptr<rt::Runtime> runtime_ = [] {
    auto r = rt::Runtime::build({}, 1);
    EXPECT_TRUE(r);
    return std::move(*r);
  }();
};

TEST_F(LtpaRoadTest, AValidTokenStartsASessionOnItsOwnAnswer) {
  test::SessionApp app(routes());
  auto res = app.send(request("/who", ltpa(keys_->token(test::ltpa_body("CN=Jane Roe,O=Example")))));
  EXPECT_EQ(test::body_of(res), "Jane Roe/Example");
  const auto cookies = set_cookies(res);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("session=")) << cookies[0];
  EXPECT_EQ(sessions(app), 1u);

  // The browser's next request finds the session through its cookie and sends no new one.
  const std::string session_cookie = cookies[0].substr(0, cookies[0].find(';'));
  auto next = app.send(request("/who", session_cookie + "; " + ltpa("not a token")));
  EXPECT_EQ(test::body_of(next), "Jane Roe/Example");
  EXPECT_TRUE(set_cookies(next).empty());
  EXPECT_EQ(sessions(app), 1u);
}

// The token names the person in full: of two persons who share a common name, the one it names.
TEST_F(LtpaRoadTest, TheTokensFullNameTellsNamesakesApart) {
  for (const char* user : {"CN=Sam Twin,O=B", "cn=sam twin,o=a"}) {
    test::SessionApp app(routes());
    auto res = app.send(request("/who", ltpa(keys_->token(test::ltpa_body(user)))));
    EXPECT_EQ(test::body_of(res), user[0] == 'C' ? "Sam Twin/B" : "Sam Twin/A") << user;
  }
}

TEST_F(LtpaRoadTest, RefusedTokensAndNamesGiveNoSession) {
  const std::string jane = test::ltpa_body("CN=Jane Roe,O=Example");
  struct Case {
    const char* label;
    std::string cookies;
    std::vector<std::string> logged;  // the road's own lines, in order
  } cases[] = {
      {"expired", ltpa(keys_->token(test::ltpa_body("CN=Jane Roe,O=Example", -10))),
       {FAILED_READ, "DEBUG tovek::http::session: Failure reading ltpa cookie: CookieExpired(now: "}},
      {"another domain's keys", ltpa(other_keys_->token(jane)),
       {FAILED_READ, "DEBUG tovek::http::session: Failure reading ltpa cookie: "}},  // the shape, most often
      {"signed by another domain", ltpa(keys_->seal(jane + "%0%" + base64::encode(other_keys_->sign(jane)))),
       {FAILED_READ, "DEBUG tovek::http::session: Failure reading ltpa cookie: SignatureError("}},
      {"no u", ltpa(keys_->token("expire:" + jane.substr(7, jane.find('$') - 7))), {}},
      {"u without a realm", ltpa(keys_->token(jane.substr(0, jane.find('$')) + "$u:CN=Jane Roe,O=Example")), {}},
      {"unknown person", ltpa(keys_->token(test::ltpa_body("CN=Nobody Known,O=Example"))),
       {FAILED_LOOKUP, "DEBUG tovek::http::session: Lookup user in ltpa cookie failed: "}},
      {"a namesake of another organisation", ltpa(keys_->token(test::ltpa_body("CN=Jane Roe,O=Other"))),
       {FAILED_LOOKUP, "DEBUG tovek::http::session: Lookup user in ltpa cookie failed: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::SessionApp app(routes());
    test::LogCapture log;
    auto res = app.send(request("/who", c.cookies));
    EXPECT_EQ(test::body_of(res), "no session");
    EXPECT_TRUE(set_cookies(res).empty());
    EXPECT_EQ(sessions(app), 0u);
    std::vector<std::string> road;
    for (const auto& line : log.lines())
      if (line.find("tovek::http::session: ") != std::string::npos && line.find("ltpa cookie") != std::string::npos)
        road.push_back(line);
    ASSERT_EQ(road.size(), c.logged.size()) << testing::PrintToString(log.lines());
    for (size_t i = 0; i < road.size(); ++i) EXPECT_TRUE(road[i].starts_with(c.logged[i])) << road[i];
  }
}

TEST_F(LtpaRoadTest, TakenOnlyWhenTheCookieRoadFoundNothing) {
  const std::string token = ltpa(keys_->token(test::ltpa_body("CN=Jane Roe,O=Example")));
  {  // a live session: its cookie decides and the LTPA cookie is not read, not even a broken one
    test::SessionApp app(routes());
    test::LogCapture log;
    const std::string live = app.login("Someone Else/Example");
    EXPECT_EQ(test::body_of(app.send(request("/who", live + "; " + ltpa("AAAA")))), "Someone Else/Example");
    EXPECT_EQ(log.count_containing("ltpa cookie"), 0u);
  }
  {  // a session that has left the store: the token starts a new one, whose cookie replaces it
    test::SessionApp app(routes());
    const std::string gone = app.login("Someone Else/Example");
    const Uuid old = app.last_uuid();
    remove_session(app.store(), old);
    auto res = app.send(request("/who", gone + "; " + token));
    EXPECT_EQ(test::body_of(res), "Jane Roe/Example");
    EXPECT_EQ(set_cookies(res).size(), 1u);
    EXPECT_EQ(sessions(app), 1u);
  }
  {  // a nonce mismatch: no LTPA road
    test::SessionApp app(routes());
    app.login("Someone Else/Example", "Mail1/Example", std::nullopt, 3);
    const std::string wrong_nonce = app.cookie_for(SessionID{app.last_uuid(), 2}.to_json());
    auto res = app.send(request("/who", wrong_nonce + "; " + token));
    EXPECT_EQ(test::body_of(res), "no session");
    EXPECT_EQ(sessions(app), 1u);
  }
  {  // two guards of one request: one session between them
    test::SessionApp app(routes());
    EXPECT_EQ(test::body_of(app.send(request("/twice", token))), "same");
    EXPECT_EQ(sessions(app), 1u);
  }
}

}  // namespace
}  // namespace tovek::http::session
