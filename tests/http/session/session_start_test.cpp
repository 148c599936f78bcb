// Session start: the default mail server, the home server, the new session and its cookie.
#include "http/session/session_start.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/config_test_support.hpp"
#include "http/session/session_app.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"
#include "web/request.hpp"

namespace tovek::http::session {
namespace {

using test::header_of;

using config::test::store_of;

// Fixed pickers in place of the random choice: they ignore their argument and return one index, so
// each table row has a single possible result.
std::size_t first(std::size_t) { return 0; }
std::size_t second(std::size_t) { return 1; }

TEST(DefaultMailServer, Table) {
  // Only the picked entry is checked for its type: a list with 5 in second place still gives its
  // first server, and fails only when the second is picked. An empty list is reported as a missing
  // entry, but a null or a plain string is a type error.
  struct Case {
    const char* yaml;
    std::size_t (*pick)(std::size_t);
    const char* expect;  // the server, or the error's debug form
  } cases[] = {
      {"defaultMailServers: [Mail1/Example]", first, "Mail1/Example"},
      {"defaultMailServers: [' Mail1/Example ', 5]", first, " Mail1/Example "},  // untrimmed
      {"defaultMailServers: [Mail1/Example, 5]", second, "ValueTypeError(\"defaultMailServers[1]\")"},
      {"defaultMailServers: []", first, "MissingEntry(\"defaultMailServers\")"},
      {"x: 1", first, "MissingEntry(\"defaultMailServers\")"},  // the built-in list is empty
      {"defaultMailServers: Mail1/Example", first, "ValueTypeError(\"defaultMailServers\")"},
      {"defaultMailServers:", first, "ValueTypeError(\"defaultMailServers\")"},  // null does not fall back
  };
  for (const auto& c : cases) {
    auto server = get_default_mail_server(store_of(c.yaml), c.pick);
    EXPECT_EQ(server ? *server : server.error().debug(), c.expect) << c.yaml;
  }
  // Uniform over the list: both entries come up.
  const auto two = store_of("defaultMailServers: [A, B]");
  std::set<std::string> seen;
  // Uses the built-in picker. With two equally likely entries, the chance that 64 draws miss one
  // of them is 2 in 2^64, so the test does not fail by bad luck in practice.
  for (int i = 0; i < 64; ++i) seen.insert(get_default_mail_server(two).value());
  EXPECT_EQ(seen, (std::set<std::string>{"A", "B"}));
}

TEST(HomeServer, Table) {
  // The person's own server is trimmed, including the no-break space, and a blank one gives way to
  // the default list. Forcing takes effect only for the boolean true, not for the string 'true'.
  // When forced with no default list, the result is none; the person's own server is not used as a
  // substitute.
  struct Case {
    const char* yaml;
    const char* mail_server;
    std::optional<std::string> expect;
  } cases[] = {
      {"", "Mail1/Example", "Mail1/Example"},
      {"", " \t Mail1/Example\u00a0 ", "Mail1/Example"},
      {"defaultMailServers: [Default/Example]", "", "Default/Example"},
      {"defaultMailServers: [Default/Example]", "   ", "Default/Example"},
      {"", "", std::nullopt},
      {"force_default_mail_servers: true\ndefaultMailServers: [Default/Example]", "Mail1/Example", "Default/Example"},
      {"force_default_mail_servers: 'true'\ndefaultMailServers: [Default/Example]", "Mail1/Example", "Mail1/Example"},
      {"force_default_mail_servers: true", "Mail1/Example", std::nullopt},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(choose_home_server(store_of(c.yaml), Person{"Jane Doe/Example", c.mail_server}), c.expect) << c.yaml;
    // The error line must appear exactly when no server could be chosen, so a blank server covered
    // by the default list logs nothing.
    EXPECT_EQ(log.has("ERROR tovek::http::session: Failed to get default server."), !c.expect) << c.yaml;
  }
}

class SessionStart : public test::PlatformTest {};

web::Task<web::Outcome<web::Response>> start_here(web::Request& req) {
  // Forwards when the request already has a session, so the tests send their requests without a
  // Cookie header.
  WEB_TRY(unauth, co_await UnauthenticatedSession::from_request(req));
  auto url = req.query_value("to");
  std::optional<std::string> to = url ? *url : std::nullopt;
  std::optional<oidc::TovekOIDCSession> oidc;
  // The value has two levels, the parameter's presence and its content; both are checked before
  // the double dereference.
  if (auto sid = req.query_value("sid"); sid && *sid) oidc = oidc::TovekOIDCSession{**sid, std::nullopt};
  co_return start_auth_session(unauth, Person{"Jane Doe/Example", "Mail1/Example"}, std::move(to), std::nullopt,
                               std::move(oidc));
}

TEST_F(SessionStart, StoresTheSessionAndWritesItsCookie) {
  test::SessionApp app({{"/", {test::route_of("start", "/start?<to>&<sid>", start_here)}}});
  // The length limit applies to the decoded URL: "%2F" becomes one slash, so 8191 letters make
  // exactly 8192 characters and are kept, while 8192 letters make 8193 and give the default.
  struct Case {
    std::string query;
    std::string stored;
  } cases[] = {
      {"?to=%2Ftovek%2F%23%2Fmail", "/tovek/#/mail"},
      {"", "/tovek/#/auth=true"},
      {"?to=https%3A%2F%2Fevil", "/tovek/#/auth=true"},
      {"?to=%2F%2Fevil", "/tovek/#/auth=true"},
      {"?to=%2F%5Cevil", "/tovek/#/auth=true"},
      // Each session keeps its return URL: a longer one than 8 KiB is not kept, not even in part.
      {"?to=%2F" + std::string(8191, 'a'), "/" + std::string(8191, 'a')},
      {"?to=%2F" + std::string(8192, 'a'), "/tovek/#/auth=true"},
      {"?to=%2F" + std::string(60000, 'a'), "/tovek/#/auth=true"},
  };
  for (const auto& c : cases) {
    // Shortened because some queries are tens of thousands of characters long.
    SCOPED_TRACE(c.query.substr(0, 40));
    auto res = app.get("/start" + c.query);
    EXPECT_EQ(res.status().code, 302);
    // The redirect is the same for every case; the requested URL is kept in the session and does
    // not appear in the answer's Location.
    EXPECT_EQ(header_of(res, "Location"), "/login");
    auto cookies = test::set_cookies(res);
    ASSERT_EQ(cookies.size(), 1u);
    // The settings have neither max_age nor expires, so no expiry attribute stands between Path
    // and Secure.
    EXPECT_NE(cookies[0].find("; Path=/; Secure; HttpOnly; SameSite=None"), std::string::npos) << cookies[0];
    const std::string sealed = cookies[0].substr(8, cookies[0].find(';') - 8);
    // A cookie that does not open becomes an empty text, which does not parse, so both failures
    // stop at the assertion below.
    auto id = SessionID::parse(app.key().open("session", sealed).value_or(""));
    ASSERT_TRUE(id) << cookies[0];
    EXPECT_EQ(id->nonce, 0u);
    EXPECT_EQ(id->uuid.version(), 7u);
    auto state = find_session(app.store(), id->uuid);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->read()->return_url, c.stored);
    EXPECT_EQ(state->read()->home_server_cn, "Mail1/Example");
    EXPECT_EQ(state->read()->nonce, 0u);
  }
}

// Built by hand instead of with SessionApp, which keeps its OIDC map private; here the test holds
// the same store and map that the hook hands to the application.
TEST_F(SessionStart, OidcSessionsAreFiledUnderTheProvidersSessionId) {
  SessionConfig config;
  auto settings = std::make_shared<const SessionConfig>(config);
  auto store = make_session_store(config);
  auto map = make_oidc_session_map(config);
  boost::asio::io_context io;
  web::App app(web::Settings{});
  app.mount("/", {test::route_of("start", "/start?<to>&<sid>", start_here)});
  app.attach(std::make_shared<SessionStoreHook>(settings, store, map));
  auto server = test::run_task(io, std::move(app).prepare());
  ASSERT_TRUE(server);
  // Neither request carries a cookie, so each one starts a session of its own under the same
  // provider id.
  for (int i = 0; i < 2; ++i) {
    auto req = web::Request::make(web::Method::Get, "/start?sid=provider-1");
    EXPECT_EQ(test::run_task(io, server->respond(req)).status().code, 302);
  }
  // Taken after both requests have finished, because the handler files its sessions in this same
  // map. The pointer fetched next refers into the map, so this guard must outlive it.
  auto sessions = map->write();
  auto* uuids = sessions->get("provider-1");
  ASSERT_TRUE(uuids);
  ASSERT_EQ(uuids->size(), 2u);
  // The second login is added beside the first and does not replace it.
  EXPECT_NE((*uuids)[0], (*uuids)[1]);
  EXPECT_TRUE(find_session(*store, (*uuids)[1]));
}

}  // namespace
}  // namespace tovek::http::session
