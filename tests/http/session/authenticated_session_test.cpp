// The authenticated-session guard and the guards built on it, the handle's release step, the
// cookie's content and the return-URL rule, through the framework's whole pipeline in memory.
#include <gtest/gtest.h>

#include "http/session/guards.hpp"
#include "http/session/session_app.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"
#include "web/request.hpp"

namespace tovek::http::session {
namespace {

using test::answer_no_session;
using test::route_of;
using test::set_cookies;
using Task = web::Task<web::Outcome<web::Response>>;

// The guard's result must carry the very request it was made from, so the handler compares
// addresses. When the guard does not succeed, WEB_TRY leaves the handler with that outcome and
// neither text is sent.
Task unauth(web::Request& req) {
  WEB_TRY(u, co_await UnauthenticatedSession::from_request(req));
  co_return web::Response::text(u.request == &req ? "unauthenticated" : "another request");
}
Task home(web::Request& req) {
  WEB_TRY(server, co_await Server::from_request(req));
  co_return web::Response::text(server.cn);
}
// Registered without a fallback route, so the test calls it with a live session only.
Task logout_here(web::Request& req) {
  WEB_TRY(session, co_await AuthenticatedSession::from_request(req));
  session.logout();
  co_return web::Response::text("bye");
}
// A route and two guards of one request, each asking for the session.
Task many(web::Request& req) {
  WEB_TRY(a, co_await AuthenticatedSession::from_request(req));
  // The second resolution must reuse what the first one found; OneResolutionPerRequest checks this
  // by counting the store's hits.
  WEB_TRY(b, co_await AuthenticatedSession::from_request(req));
  WEB_TRY(server, co_await Server::from_request(req));
  a.logout();  // through one handle only
  // Both handles are read after the logout, so a handle must keep its uuid and nonce once its
  // session has ended.
  co_return web::Response::text(a.uuid() == b.uuid() && a.initial_nonce() == b.initial_nonce() ? "same" : "differ");
}

// Guarded routes come in pairs on one URI: rank 1 asks the guard, and when the guard forwards,
// rank 2 answers "no session". A forward therefore shows up as a 200 with that text, while a guard
// that fails shows up as an error status. /logout and /many have no second route, so they need a
// request with a session.
std::vector<std::pair<std::string, std::vector<web::Route>>> probe_routes() {
  auto routes = test::who_routes();
  routes.insert(routes.end(),
                {route_of("unauth", "/unauth", unauth, 1), route_of("unauth_fallback", "/unauth", answer_no_session, 2),
                 route_of("home", "/home", home, 1), route_of("home_fallback", "/home", answer_no_session, 2),
                 route_of("logout", "/logout", logout_here), route_of("many", "/many", many)});
  return {{"/", std::move(routes)}};
}

class AuthenticatedSessionTest : public test::PlatformTest {};

// Every cookie that does not name a live session with its nonce is no session, and only a nonce
// mismatch is logged (never the cookie itself).
TEST_F(AuthenticatedSessionTest, CookieRoadTable) {
  test::SessionApp app(probe_routes());
  const std::string valid = app.login("Jane Doe/Example");
  // login() answers "session=" plus the sealed value; dropping those 8 characters leaves the
  // sealed part, which the cases below damage.
  const std::string sealed = valid.substr(8);
  const Uuid uuid = app.last_uuid();
  web::Settings other;
  // SessionApp fills its own secret with 0x5a, so the key derived here differs from the
  // application's.
  other.secret_key.fill(0x11);  // the other listener's key
  std::string flipped = sealed;
  // Choosing between two letters makes sure the character really changes, whatever the sealed text
  // holds at this place.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';

  // The cases fall into two groups. Some cannot be opened as the "session" cookie: wrong key,
  // wrong name, cut short or altered. Others are sealed correctly through cookie_for() but hold
  // content that is malformed or names no stored session. The array form is the one hand-written
  // content that still finds the session.
  struct Case {
    const char* label;
    std::string cookie;
    const char* body;
  } cases[] = {
      {"none", "", "no session"},
      {"valid", valid, "Jane Doe/Example"},
      {"unsealed json", "session=" + SessionID{uuid, 0}.to_json(), "no session"},
      {"other listener's key",
       "session=" + web::CookieKey::derive(other.secret_key).seal("session", SessionID{uuid, 0}.to_json()),
       "no session"},
      {"sealed as another cookie", "session=" + app.key().seal("oidc_session_id", SessionID{uuid, 0}.to_json()),
       "no session"},
      {"truncated", "session=" + sealed.substr(0, sealed.size() - 4), "no session"},
      {"one byte changed", "session=" + flipped, "no session"},
      {"not json", app.cookie_for("hello"), "no session"},
      {"no nonce", app.cookie_for("{\"uuid\":\"" + uuid.to_string() + "\"}"), "no session"},
      {"uuid not a uuid", app.cookie_for("{\"uuid\":\"xyz\",\"nonce\":0}"), "no session"},
      {"unknown uuid", app.cookie_for(SessionID{Uuid::new_v7(), 0}.to_json()), "no session"},
      {"array form", app.cookie_for("[\"" + uuid.to_string() + "\",0]"), "Jane Doe/Example"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    // An empty cookie text stands for a request with no Cookie header at all, not for an empty
    // header.
    auto res = app.get("/who", c.cookie.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                : std::vector<std::pair<std::string, std::string>>{{"Cookie", c.cookie}});
    EXPECT_EQ(res.status().code, 200) << c.label;
    EXPECT_EQ(test::body_of(res), c.body) << c.label;
    // This holds for the refused cookies too: the answer neither replaces nor deletes them.
    EXPECT_TRUE(set_cookies(res).empty()) << c.label;  // a found session's cookie is not rewritten
  }
  // Must stay ahead of the nonce mismatch below, which does log under this name. The capture
  // starts after the login, so it covers just the table's requests.
  EXPECT_EQ(log.count_containing("tovek::http::session"), 0u);

  // The right uuid with another nonce: the two lines, and no session.
  auto res = app.get("/who", {{"Cookie", app.cookie_for(SessionID{uuid, 3}.to_json())}});
  EXPECT_EQ(test::body_of(res), "no session");
  EXPECT_TRUE(log.has("ERROR tovek::http::session: Error serving request, session error."));
  // The stored nonce comes first and the cookie's second: login() stored 0 and the cookie says 3.
  EXPECT_TRUE(log.has("DEBUG tovek::http::session: Error serving request, session error: NonceMismatch(0, 3)"));
}

TEST_F(AuthenticatedSessionTest, ExpiredSessionIsRemovedByItsLookup) {
  SessionConfig config;
  config.max_age = 0;  // every session is over at its first lookup
  test::SessionApp app(probe_routes(), config);
  const std::string cookie = app.login("Jane Doe/Example");
  // The expired entry is still in the store, because nothing has looked it up yet; expiry takes
  // effect at the lookup made by the next request.
  EXPECT_EQ(app.store().read()->size(), 1u);
  EXPECT_EQ(test::body_of(app.get("/who", {{"Cookie", cookie}})), "no session");
  EXPECT_EQ(app.store().read()->size(), 0u);
  // With the entry gone, the same cookie counts as no session, so the opposite guard now succeeds.
  EXPECT_EQ(test::body_of(app.get("/unauth", {{"Cookie", cookie}})), "unauthenticated");
}

TEST_F(AuthenticatedSessionTest, GuardOutcomes) {
  test::SessionApp app(probe_routes());
  const std::string cookie = app.login("Jane Doe/Example");
  // A session whose user has no home server, needed for the failure of the Server guard below.
  const std::string homeless = app.login("Nomad", std::nullopt);

  EXPECT_EQ(test::body_of(app.get("/unauth")), "unauthenticated");
  EXPECT_EQ(test::body_of(app.get("/unauth", {{"Cookie", cookie}})), "no session");  // forwarded
  EXPECT_EQ(test::body_of(app.get("/home", {{"Cookie", cookie}})), "Mail1/Example");
  EXPECT_EQ(test::body_of(app.get("/home")), "no session");
  test::LogCapture log;
  // A session without a server is an error and not a forward. Had the guard forwarded,
  // home_fallback would have answered 200 with "no session".
  auto missing = app.get("/home", {{"Cookie", homeless}});
  EXPECT_EQ(missing.status().code, 500);
  EXPECT_EQ(test::title_of(missing), "Internal Server Error");
  EXPECT_TRUE(log.has("WARN tovek::http::session: User (Nomad) missing server in session."));

  // Without the session objects in the shared state the session guards fail with 500; Server
  // passes any outcome but a session on as a forward.
  test::SessionApp bare(probe_routes(), {}, false);
  for (const char* target : {"/who", "/unauth"}) EXPECT_EQ(bare.get(target).status().code, 500) << target;
  EXPECT_EQ(test::body_of(bare.get("/home")), "no session");
}

// One resolution per request: the store is asked once, every handle carries the same uuid and
// nonce, and a logout through one handle ends the session.
TEST_F(AuthenticatedSessionTest, OneResolutionPerRequest) {
  test::SessionApp app(probe_routes());
  const std::string cookie = app.login("Jane Doe/Example");
  // Read after the login, so that the difference below counts only the lookups of the one request.
  const uint64_t hits = app.store().read()->hits();
  auto res = app.get("/many", {{"Cookie", cookie}});
  EXPECT_EQ(test::body_of(res), "same");
  EXPECT_EQ(app.store().read()->hits(), hits + 1);
  // Comparing the whole list also proves that a single deletion cookie is sent, although three
  // guards resolved the session.
  EXPECT_EQ(set_cookies(res), std::vector<std::string>{"session=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(app.store().read()->size(), 0u);
}

TEST_F(AuthenticatedSessionTest, LogoutDeletesTheCookieWithItsPathAndTheStoredSession) {
  SessionConfig config;
  config.path = "/tovek";
  test::SessionApp app(probe_routes(), config);
  const std::string cookie = app.login("Jane Doe/Example");
  auto res = app.get("/logout", {{"Cookie", cookie}});
  // The deletion must name the configured path: a browser tells cookies apart by name, domain and
  // path, so one with "Path=/" would leave the original in place.
  EXPECT_EQ(set_cookies(res),
            std::vector<std::string>{"session=; Path=/tovek; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(find_session(app.store(), app.last_uuid()), nullptr);
  // The old cookie still opens and parses correctly; it is refused because its uuid is no longer
  // in the store.
  EXPECT_EQ(test::body_of(app.get("/who", {{"Cookie", cookie}})), "no session");
}

// The cookie a new session's handle writes, for each expiry rule of the settings.
TEST(SessionCookie, AttributesAndExpiry) {
  const SessionID id{*Uuid::parse("01900000-0000-7000-8000-000000000001"), 0};
  // The cases show the precedence. With max_age 3600 and expires 1000, max_age decides and the
  // configured date is ignored. With neither set, the cookie has no expiry attribute. An expires
  // value alone is written as a date up to 253402300799, the last second of year 9999; one second
  // more is refused, logged, and replaced by Max-Age=86400 with the default date.
  struct Case {
    std::optional<int64_t> max_age, expires;
    std::string path;
    bool http_only, secure;
    SameSite same_site;
    std::string expect;  // after the value; "*" stands for the default week-ahead Expires
  } cases[] = {
      {std::nullopt, std::nullopt, "/", true, true, SameSite::None, "; Path=/; Secure; HttpOnly; SameSite=None"},
      {3600, 1000, "/", true, true, SameSite::Lax, "; Path=/; Max-Age=3600; Expires=*; Secure; HttpOnly; SameSite=Lax"},
      {0, std::nullopt, "", false, false, SameSite::Strict, "; Path=; Max-Age=0; Expires=*; SameSite=Strict"},
      {std::nullopt, 253402300799, "/", true, false, SameSite::None,
       "; Path=/; Expires=Fri, 31 Dec 9999 23:59:59 GMT; HttpOnly; SameSite=None"},
      {std::nullopt, 253402300800, "/", true, false, SameSite::None,
       "; Path=/; Max-Age=86400; Expires=*; HttpOnly; SameSite=None"},
  };
  for (const auto& c : cases) {
    SessionConfig config;
    config.max_age = c.max_age;
    config.expires = c.expires;
    config.path = c.path;
    config.http_only = c.http_only;
    config.secure = c.secure;
    config.same_site = c.same_site;
    test::LogCapture log;
    web::Settings settings;
    const auto key = web::CookieKey::derive(settings.secret_key);
    // The jar starts without request cookies, so its delta holds just the cookie added here.
    web::CookieJar jar({}, &key, true);
    jar.add_private(session_cookie(config, id));
    ASSERT_EQ(jar.delta().size(), 1u);
    std::string got = jar.delta()[0];
    // The first semicolon ends the sealed value; what follows it is the attribute text compared
    // with the case's expectation.
    const std::size_t end = got.find(';');
    ASSERT_EQ(got.rfind("session=", 0), 0u) << got;
    EXPECT_EQ(key.open("session", got.substr(8, end - 8)), id.to_json());
    got = got.substr(end);
    // The default date depends on the clock, so it is replaced by "*" before the comparison. This
    // is done only where the case expects "*"; the year 9999 case keeps its date and is compared
    // exactly.
    if (auto at = got.find("Expires="); at != std::string::npos && c.expect.find('*') != std::string::npos)
      got.replace(at + 8, got.find(';', at) - at - 8, "*");
    EXPECT_EQ(got, c.expect);
    // An empty expires compares unequal to the number, so the error line is expected for the
    // out-of-range case alone.
    EXPECT_EQ(log.has("ERROR tovek::http::session: Failed to parse expires value, using default."),
              c.expires == 253402300800) << c.expect;
  }
}

TEST(SessionId, ReadsTheObjectAndArrayForms) {
  const std::string u = "0190a3b2-0000-7abc-8def-0123456789ab";
  const auto uuid = *Uuid::parse(u);
  // Numbers must be plain unsigned 64-bit integers: 18446744073709551615 is taken, and one more is
  // invalid and does not wrap to 0. A repeated uuid or nonce makes the object invalid, but a
  // "uuid" inside another member does not count as a repeat. The array form takes exactly two
  // elements.
  struct Case {
    std::string json;
    std::optional<uint64_t> nonce;  // none: invalid
  } cases[] = {
      {"{\"uuid\":\"" + u + "\",\"nonce\":0}", 0},
      {"{\"nonce\":18446744073709551615,\"uuid\":\"" + u + "\"}", UINT64_MAX},
      {" {\"uuid\":\"" + u + "\",\"x\":{\"uuid\":1},\"nonce\":7} \n", 7},  // other members are ignored
      {"[\"" + u + "\",5]", 5},
      // The written form near its edges: what it does not take itself, the full reader decides.
      {"{\"uuid\":\"0190A3B2-0000-7ABC-8DEF-0123456789AB\",\"nonce\":9}", 9},
      {"{\"uuid\":\"" + u + "\",\"nonce\":18446744073709551615}", UINT64_MAX},
      {"{\"uuid\":\"" + u + "\",\"nonce\":7} ", 7},
      {"{\"uuid\":\"" + u + "\",\"nonce\":18446744073709551616}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":007}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":1}}", std::nullopt},
      {"{\"uuid\":\"" + u + "\"}", std::nullopt},
      {"{\"nonce\":1}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"uuid\":\"" + u + "\",\"nonce\":1}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":1,\"nonce\":1}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":-1}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":1.0}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":\"1\"}", std::nullopt},
      {"{\"uuid\":7,\"nonce\":1}", std::nullopt},
      {"{\"uuid\":\"" + u + "\",\"nonce\":1}x", std::nullopt},
      {"[\"" + u + "\"]", std::nullopt},
      {"[\"" + u + "\",1,2]", std::nullopt},
      {"\"" + u + "\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = SessionID::parse(c.json);
    EXPECT_EQ(id.has_value(), c.nonce.has_value()) << c.json;
    // Both sides are checked before they are dereferenced, since a failed EXPECT above does not
    // stop the loop.
    if (id && c.nonce) {
      EXPECT_EQ(id->uuid, uuid) << c.json;
      EXPECT_EQ(id->nonce, *c.nonce) << c.json;
    }
  }
  EXPECT_EQ(SessionID::parse(SessionID{uuid, 42}.to_json()), (SessionID{uuid, 42}));
  // The written form is pinned exactly, with uuid before nonce and no spaces.
  EXPECT_EQ((SessionID{uuid, 0}.to_json()), "{\"uuid\":\"" + u + "\",\"nonce\":0}");
}

TEST(ReturnUrl, OnlyPathsOfThisServerAreLocal) {
  // One leading slash is enough, and a backslash further on does no harm. The text is judged
  // without percent-decoding, so "/%2F%2Fevil" is an ordinary path.
  for (const char* url : {"/", "/tovek/", "/tovek/#/auth=true", "/a\\b", "/%2F%2Fevil"})
    EXPECT_TRUE(is_local_return_url(url)) << url;
  // Browsers read a backslash as a slash and drop tabs and line breaks, so "/\evil" and
  // "/<tab>/evil" would both lead to another host like "//evil". Control characters are refused
  // anywhere in the text, including 0x7f.
  for (const char* url : {"", "//evil", "/\\evil", "https://evil", "evil", "\\/evil", "/\t/evil", "/\r\nX: y", "/a\x7f"})
    EXPECT_FALSE(is_local_return_url(url)) << url;
}

TEST(SessionState, DebugFormShowsEveryFieldButNoToken) {
  // Both tokens contain the word SECRET, so the single search at the end covers the access token
  // and the refresh token.
  TovekSessionState s{"Jane Doe/Example", std::nullopt, "Mail1/Example", "/tovek/", 0,
                      oidc::TovekOIDCSession{"sid-1", oidc::TovekOIDCTokens{{"SECRET-ACCESS", std::chrono::seconds(300), {}},
                                                                         "SECRET-REFRESH"}}};
  const std::string text = debug(s);
  // Searching backwards from position 0 is a prefix test: the text is pinned up to the OIDC
  // session id, and what follows is left open.
  EXPECT_EQ(text.rfind("TovekSessionState { user: \"Jane Doe/Example\", saml_name_id: None, home_server_cn: "
                       "Some(\"Mail1/Example\"), return_url: Some(\"/tovek/\"), nonce: 0, tovek_oidc_session: "
                       "Some(TovekOIDCSession { session_id: \"sid-1\"",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovek::http::session
