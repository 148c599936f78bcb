// Route templates, default ranks, collisions and the order in which matching routes are tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "util/text.hpp"
#include "web/detail/router.hpp"
#include "web/forms.hpp"
#include "web/uri.hpp"
#include "web_fixture.hpp"

namespace tovek::web {
namespace {

using test::body_of;
using test::prepare;
using test::respond;
using test::scripted;

// The path sets the start of the rank: -9 when it is wholly fixed, -5 when fixed and dynamic
// segments mix, -1 when it is wholly dynamic. The query then lowers it by 0 when there is none, 1
// when all its parts are dynamic, 2 when mixed and 3 when all are fixed. So "/a/<k>?w&<x>" is -5 -
// 2 = -7. Lower ranks are tried first, which puts the more specific route ahead.
TEST(WebRouteTemplate, DefaultRanksOfEveryPathAndQueryKind) {
  struct Case {
    const char* uri;
    int rank;
  };
  const Case cases[] = {
      {"/", -9},          {"/a/b", -9},          {"/a?<x>", -10},         {"/a?w&<x>", -11},     {"/a?w", -12},
      {"/a/<k>", -5},     {"/static/<p..>", -5}, {"/a/<k>?<x..>", -6},    {"/a/<k>?w&<x>", -7},  {"/a/<k>?w=1", -8},
      {"/<k>", -1},       {"/<_..>", -1},        {"/<k>/<p..>?<x>", -2},  {"/<k>?auth=true&<r..>", -3},
      {"/<k>?SAMLLogin", -4},
  };
  for (const auto& c : cases) {
    auto t = parse_route_template(c.uri);
    ASSERT_TRUE(t) << c.uri << ": " << t.error();
    EXPECT_EQ(default_rank(*t), c.rank) << c.uri;
  }
}

// Joining must neither double the slash of a base that ends in one nor leave one behind when the
// route is just "/". A query in the route template then follows the base directly.
TEST(WebRouteTemplate, MountJoinAndRefusedTemplates) {
  EXPECT_EQ(join_mount("/login", "/"), "/login");
  EXPECT_EQ(join_mount("/login", "/?<return_url>"), "/login?<return_url>");
  EXPECT_EQ(join_mount("/tovek/", "/<path..>"), "/tovek/<path..>");
  EXPECT_EQ(join_mount("/", "/userConfig.json"), "/userConfig.json");
  // The rank is taken on the mounted template: "/" under "/login" is a fixed path.
  EXPECT_EQ(default_rank(*parse_route_template(join_mount("/login", "/callback?<f..>"))), -10);

  // In turn: no leading slash, a trailing part that is not last, a parameter filling just part of
  // a segment, a parameter without a name, a name used twice, a trailing query part that is not
  // last, and an invalid escape.
  for (const char* bad : {"x", "/<a..>/b", "/a<b>", "/<>", "/<a>/<a>", "/a?<r..>&w", "/%zz"})
    EXPECT_FALSE(parse_route_template(bad)) << bad;
  EXPECT_FALSE(check_mount_base("/<x>"));
  // A query on a mount base is dropped and reported through dropped_query, whereas a parameter in
  // the base refuses it outright.
  auto q = check_mount_base("/tovek/?a=b");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->dropped_query);
  EXPECT_EQ(q->path, "/tovek/");
}

// Two routes collide when method and rank are equal and some path could match both. "/a/<p..>" has
// default rank -5 and "/a" has -9, so the cases that pair a trailing part with a fixed path set
// rank -9 explicitly; without it the ranks alone would keep them apart.
TEST(WebRouter, CollisionsAreRefusedAtPrepare) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> rank_b;
    Method method_b;
    bool collide;
  };
  const Case cases[] = {
      {"/a/<k>", "/a/<j>", std::nullopt, Method::Get, true},
      {"/a/<k>", "/b/<j>", std::nullopt, Method::Get, false},
      {"/a/<k>", "/a/<j>", 3, Method::Get, false},
      {"/a/<k>", "/a/<j>", std::nullopt, Method::Post, false},
      {"/a?<x>", "/a?<y>", std::nullopt, Method::Get, true},  // queries never separate routes
      {"/a", "/a/<p..>", -9, Method::Get, true},               // a trailing part takes zero segments
      {"/a/b/c", "/a/<p..>", -9, Method::Get, true},
      {"/a/b", "/a/b/c", std::nullopt, Method::Get, false},
  };
  for (const auto& c : cases) {
    // prepare() consumes the application, so each case builds a fresh one. No request is sent,
    // which is why the handlers get no trail to write to.
    App app(Settings{});
    app.mount("/", {{.name = "a", .method = Method::Get, .uri = c.a, .handler = scripted("a", nullptr, 0)},
                    {.name = "b", .method = c.method_b, .uri = c.b, .rank = c.rank_b, .handler = scripted("b", nullptr, 0)}});
    auto server = test::run(std::move(app).prepare());
    EXPECT_EQ(!server, c.collide) << c.a << " / " << c.b;
  }
  // The malformed template is reported by prepare(), not at the mount call, and the error has to
  // carry the route's name so that the faulty entry can be found in a large table.
  App bad(Settings{});
  bad.mount("/", {{.name = "broken", .uri = "/<a", .handler = scripted("x", nullptr, 0)}});
  auto s = test::run(std::move(bad).prepare());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("broken"), std::string::npos);
}

// A small copy of the application's table, with handlers that answer as scripted per case.
class RouteTable : public ::testing::Test {
 protected:
  // An empty rank means the default computed from the template, and an empty format means that the
  // route does not look at the content type.
  struct Spec {
    const char* name;
    Method method;
    const char* base;
    const char* uri;
    std::optional<int> rank;
    std::optional<std::string> format;
  };
  // The three GET routes on "/login" match the same paths, as do the two POST routes, so their
  // ranks must differ or they would collide. The two dev routes match nearly any path and carry
  // ranks 100 and 101 to come after everything else.
  const std::vector<Spec> specs = {
      {"root", Method::Get, "/", "/", {}, {}},
      {"link", Method::Get, "/", "/tovek/jurix?<link>", {}, {}},
      {"static", Method::Get, "/", "/static/<path..>", {}, {}},
      {"saml_callback", Method::Post, "/", "/names.jdb?SAMLLogin", 10, "application/x-www-form-urlencoded"},
      {"dev_noauth", Method::Get, "/", "/<kind>/<path..>?auth=true", 100, {}},
      {"dev_route", Method::Get, "/", "/<kind>/<path..>", 101, {}},
      {"login_form", Method::Get, "/login", "/?<return_url>", 4, {}},
      {"saml_login", Method::Get, "/login", "/?<return_url>", 2, {}},
      {"login", Method::Post, "/login", "/", 1, {}},
      {"login_err", Method::Post, "/login", "/", 2, {}},
      {"logged_in", Method::Get, "/login", "/?<return_url>", 1, {}},
      {"uconf", Method::Get, "/tovek/", "/userConfig.json", 1, {}},
      {"files", Method::Get, "/tovek/", "/<path..>", 10, {}},
  };

  // `outcomes`: route name -> scripted outcome (default success).
  std::pair<std::vector<std::string>, Response> serve(Method m, std::string target, std::map<std::string, int> outcomes,
                                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The handlers append to this one member, so names left by an earlier call would show up in
    // the next result.
    trail.clear();
    App app(Settings{});
    for (const auto& s : specs) {
      // The count() check keeps operator[] from adding entries for routes without a script; those
      // get 0, which stands for success.
      int o = outcomes.count(s.name) ? outcomes[s.name] : 0;
      app.mount(s.base, {{.name = s.name, .method = s.method, .uri = s.uri, .rank = s.rank, .format = s.format,
                          .handler = scripted(s.name, &trail, o)}});
    }
    Server server = prepare(std::move(app));
    Response r = respond(server, Request::make(m, target, std::move(headers)));
    // The trail is copied out, since the member is reused by the next call, while the response is
    // moved.
    return {trail, std::move(r)};
  }
  // Names of the handlers in the order they ran. The handlers hold its address, so it must outlive
  // the server, which is local to serve().
  std::vector<std::string> trail;
};

TEST_F(RouteTable, TrialOrderAndFinalStatus) {
  using V = std::vector<std::string>;
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    Method m;
    const char* target;
    std::map<std::string, int> outcomes;
    std::vector<std::pair<std::string, std::string>> headers;
    V tried;
    int status;
  };
  // A scripted status passes the request to the next matching route, and 1500 ends the trial with
  // a 500. In the first case logged_in and saml_login pass it on and login_form answers 200. When
  // no route is left, the status of the last one stands: 200, 404, then 422 gives 422. When
  // nothing matched at all, the answer is 404.
  const Case cases[] = {
      {Method::Get, "/login?return_url=/x", {{"logged_in", 200}, {"saml_login", 404}}, {},
       V{"logged_in", "saml_login", "login_form"}, 200},
      {Method::Get, "/login/", {{"logged_in", 200}}, {}, V{"logged_in", "saml_login"}, 200},
      {Method::Post, "/login", {{"login", 415}}, {}, V{"login", "login_err"}, 200},
      {Method::Get, "/tovek/userConfig.json", {{"uconf", 200}}, {}, V{"uconf", "files"}, 200},
      {Method::Get, "/tovek/userConfig.json", {{"uconf", 200}, {"files", 404}, {"dev_route", 422}}, {},
       V{"uconf", "files", "dev_route"}, 422},
      {Method::Get, "/tovek", {}, {}, V{"files"}, 200},  // a trailing part takes zero segments
      {Method::Get, "/static/a/b.js", {{"static", 422}}, {}, V{"static", "dev_route"}, 200},
      {Method::Get, "/x/y?auth=true", {{"dev_noauth", 200}}, {}, V{"dev_noauth", "dev_route"}, 200},
      {Method::Get, "/x/y?auth=tru%65", {{"dev_noauth", 1500}}, {}, V{"dev_noauth"}, 500},
      {Method::Get, "/tovek/jurix?link=a", {}, {}, V{"link"}, 200},
      {Method::Post, "/names.jdb?SAMLLogin", {}, {{"Content-Type", form + "; charset=utf-8"}}, V{"saml_callback"}, 200},
      {Method::Post, "/names.jdb?SAMLLogin", {}, {{"Content-Type", "multipart/form-data; boundary=x"}}, V{}, 404},
      {Method::Post, "/names.jdb", {}, {{"Content-Type", form}}, V{}, 404},
      {Method::Put, "/login", {}, {}, V{}, 404},
      {Method::Get, "/tovek/%ZZ", {}, {}, V{}, 404},    // an invalid escape matches nothing
      {Method::Get, "/tovek/a%00b", {}, {}, V{}, 404},  // nor does a decoded control character
      {Method::Head, "/", {}, {}, V{"root"}, 200},
  };
  for (const auto& c : cases) {
    auto [tried, res] = serve(c.m, c.target, c.outcomes, c.headers);
    EXPECT_EQ(tried, c.tried) << method_name(c.m) << " " << c.target;
    EXPECT_EQ(res.status().code, c.status) << method_name(c.m) << " " << c.target;
  }
}

TEST_F(RouteTable, HeadIsServedByGetWithoutBody) {
  // The table has no HEAD route, so this request reaches "root" through its GET route.
  auto [tried, res] = serve(Method::Head, "/", {});
  EXPECT_EQ(tried, std::vector<std::string>{"root"});
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(res.body()));
  EXPECT_EQ(res.header("Content-Length").value_or(""), "4");  // the length of "root"
  EXPECT_EQ(res.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST(WebRouter, ParametersAndQueriesOfTheMatchedRoute) {
  // The handler captures this map by reference, so it is declared before the application and the
  // server and outlives both.
  std::map<std::string, std::string> seen;
  App app(Settings{});
  app.mount("/", {{.name = "p",
                   .uri = "/a/<key>/<rest..>?w&<x..>",
                   .handler = [&](Request& req) -> Task<Outcome<Response>> {
                     // WEB_TRY leaves the handler early when a value can't be had, and the request
                     // then goes on with that failure's status. As there is no other route here,
                     // that status becomes the answer.
                     WEB_TRY(key, req.param("key"));
                     WEB_TRY(rest, req.segments_path("rest"));
                     WEB_TRY(q, req.query_value("q"));
                     WEB_TRY(fields, req.query_fields());
                     seen["key"] = key;
                     seen["rest"] = rest;
                     seen["q"] = q.value_or("<none>");
                     std::string f;
                     for (const auto& field : fields) f += field.name + "=" + field.value + ";";
                     seen["fields"] = f;
                     co_return Response::text("ok");
                   }}});
  Server server = prepare(std::move(app));
  // The fixed word "w" has to be in the query or the route would not match. In the path, the empty
  // segment and "." vanish and ".." takes back "c", which leaves "b/d". query_value gives the
  // first "q", with '+' read as a space, while query_fields keeps both. The fields leave out "w",
  // which the template fixes, and "_method".
  auto r = respond(server, Request::make(Method::Get, "/a/k%20y//b/./c/../d?w&q=1+2&q=3&_method=x&z=%C3%A9"));
  EXPECT_EQ(r.status().code, 200);
  EXPECT_EQ(seen["key"], "k y");
  EXPECT_EQ(seen["rest"], "b/d");
  EXPECT_EQ(seen["q"], "1 2");
  EXPECT_EQ(seen["fields"], "q=1 2;q=3;z=\xC3\xA9;");

  // Unsafe file-path segments and undecodable query values forward 422.
  for (const char* t : {"/a/k/.hidden?w", "/a/k/x:y?w", "/a/k/%5C?w", "/a/k/b?w&q=%FF"})
    EXPECT_EQ(respond(server, Request::make(Method::Get, t)).status().code, 422) << t;
}


// The router's matching held to the plain rule it stands for: every route, in trial order, whose
// method, segment count, fixed segments (compared decoded), fixed query words and format the
// request matches; the GET routes for a HEAD without any of its own; nothing for a path with a
// segment that does not decode. Route tables and requests are drawn from small vocabularies, so
// that requests often meet routes, with escapes, empty segments and the rank rule in play.
std::vector<const RouteEntry*> reference_match(const Router& router, Method method, std::string_view target,
                                               std::optional<std::string_view> content_type) {
  // Without a '?' the search gives npos, and substr(0, npos) is then the whole target.
  const std::size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  const std::optional<std::string_view> raw_query =
      q == std::string_view::npos ? std::nullopt : std::optional(target.substr(q + 1));
  std::vector<std::string> segments;
  // One segment that does not decode ends the match with no routes, even if a dynamic or trailing
  // part would have covered it.
  for (std::string_view raw : split_path(raw_path)) {
    auto d = decode_segment(raw);
    if (!d) return {};
    segments.push_back(std::move(*d));
  }
  std::vector<std::string> pieces;
  // An undecodable piece of the query is just left out, unlike a bad path segment. Form decoding
  // reads '+' as a space, so "a+b" and "a%20b" both become "a b".
  for (std::string_view raw : split_query(raw_query.value_or("")))
    if (auto d = decode_form_component(raw)) pieces.push_back(std::move(*d));
  // The order comes from entries(), which holds the routes in trial order, so the result needs no
  // sorting here.
  auto tried = [&](Method m) {
    std::vector<const RouteEntry*> out;
    for (const RouteEntry& e : router.entries()) {
      if (e.route.method != m) continue;
      const auto& path = e.tmpl.path;
      const bool trailing = !path.empty() && path.back().kind == Segment::Kind::Trailing;
      // Despite its name, fixed_len also counts single dynamic segments; it leaves out just the
      // trailing part. "/a/<p..>" has two parts and a fixed_len of 1, so a path of one segment is
      // already long enough.
      const std::size_t fixed_len = trailing ? path.size() - 1 : path.size();
      if (trailing ? segments.size() < fixed_len : segments.size() != fixed_len) continue;
      bool ok = true;
      for (std::size_t i = 0; i < fixed_len; ++i)
        if (path[i].kind == Segment::Kind::Fixed && segments[i] != path[i].text) ok = false;
      // Fixed words may stand anywhere in the request's query and extra pieces do no harm. Dynamic
      // parts ask for nothing at this stage, so a missing parameter does not keep a route from
      // matching.
      if (e.tmpl.query)
        for (const auto& part : *e.tmpl.query)
          if (part.kind == QueryPart::Kind::Fixed && std::find(pieces.begin(), pieces.end(), part.text) == pieces.end())
            ok = false;
      // Parameters after the media type do not count: a form type followed by a charset still
      // meets the plain form type.
      if (e.format && media_type(content_type.value_or("")) != *e.format) ok = false;
      if (ok) out.push_back(&e);
    }
    return out;
  };
  auto out = tried(method);
  // The GET routes stand in only if no HEAD route matched; the two sets are never mixed.
  if (method == Method::Head && out.empty()) out = tried(Method::Get);
  return out;
}

TEST(WebRouter, MatchesAsEveryRouteInTurnWould) {
  // The seed is fixed, so a failure comes back on the next run. The standard fixes the engine's
  // numbers but not how the distributions use them, so another standard library may draw other
  // tables.
  std::mt19937 rng(20240611);
  auto pick = [&](const auto& options) { return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(rng)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // Template segments and the spellings a request may give each, with some that decode to nothing.
  const std::vector<std::string> fixed = {"a", "b", "tovek", "a%20b", "%C3%A9", "x+y", "names.jdb", "ab", "A"};
  // Several entries spell the same segment differently, such as "a" and "%61" or "x+y" and
  // "x%2By", and must meet the same template. "a%2Fb" holds an escaped slash, which must not split
  // it in two.
  const std::vector<std::string> spelt = {"a",     "%61",   "b",     "tovek",     "tov%65k", "a%20b", "a b",  "%C3%A9",
                                          "%c3%a9", "\xC3\xA9", "x+y", "x%2By", "names.jdb", "ab",   "A",    "zz",
                                          "%ZZ",   "%00",   "%FF",   "%2",        "\xFF",   "a%2Fb", "..",   "."};
  const std::vector<std::string> words = {"w", "auth=true", "SAMLLogin", "a%20b", "a+b"};
  // "auth=tru%65" has to meet the word "auth=true", while "w=" and "W" are near misses that must
  // not meet "w".
  const std::vector<std::string> asked = {"w", "auth=true", "auth=tru%65", "SAMLLogin", "a%20b", "a+b", "x=1", "%ZZ", "w=", "W"};
  const std::vector<std::optional<std::string>> formats = {std::nullopt, "application/x-www-form-urlencoded", "text/plain"};
  const std::vector<std::optional<std::string>> types = {std::nullopt, "application/x-www-form-urlencoded; charset=utf-8",
                                                         "TEXT/Plain", "multipart/form-data; boundary=x"};
  // Repeating an entry raises its share: GET is drawn two times in five, and so is the base "/".
  const std::vector<Method> methods = {Method::Get, Method::Get, Method::Head, Method::Post, Method::Other};
  const std::vector<std::string> bases = {"/", "/", "/tovek/", "/login", "/a%20b"};

  std::size_t matched = 0, several = 0;
  for (int table = 0; table < 200; ++table) {
    // Routes go straight into the router without prepare(), so tables may hold routes that would
    // be refused there as colliding. The size check after the loop makes sure that all of them
    // were kept.
    Router router;
    const int routes = std::uniform_int_distribution<int>(1, 30)(rng);
    for (int r = 0; r < routes; ++r) {
      std::string uri;
      const int length = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < length; ++i) {
        // Six in ten segments are fixed and three are dynamic. The last value makes a trailing
        // part, but only at the end of the path, because a template with one further forward is
        // refused; elsewhere it falls back to a dynamic segment. Numbering the parameters keeps
        // their names distinct.
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        if (kind < 6)
          uri += "/" + pick(fixed);
        else if (kind < 9 || i + 1 < length)
          uri += "/<p" + std::to_string(i) + ">";
        else
          uri += "/<rest..>";
      }
      if (uri.empty()) uri = "/";
      if (chance(30)) {
        std::string query;
        const int parts = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < parts; ++i) {
          query += i ? "&" : "?";
          // The same shares and the same rule as for the path: "<more..>" may stand only as the
          // last part.
          const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
          if (kind < 6)
            query += pick(words);
          else if (kind < 9 || i + 1 < parts)
            query += "<q" + std::to_string(i) + ">";
          else
            query += "<more..>";
        }
        uri += query;
      }
      std::optional<int> rank;
      // The range reaches from the lowest default rank, -12, to well above the highest, -1, so
      // explicit and default ranks interleave.
      if (chance(40)) rank = std::uniform_int_distribution<int>(-12, 12)(rng);
      // A format is drawn for 15 in 100 routes, but one of the three choices is none, so about one
      // route in ten really has one.
      router.add(pick(bases), Route{.name = "r" + std::to_string(r), .method = pick(methods), .uri = uri,
                                    .rank = rank, .format = chance(15) ? pick(formats) : std::nullopt});
    }
    ASSERT_EQ(router.entries().size(), static_cast<std::size_t>(routes));

    for (int n = 0; n < 500; ++n) {
      std::string target;
      const int length = std::uniform_int_distribution<int>(0, 5)(rng);
      // A doubled slash puts an empty segment into the path, which the router and the reference
      // have to treat alike.
      for (int i = 0; i < length; ++i) target += (chance(10) ? "//" : "/") + pick(spelt);
      if (target.empty() || chance(10)) target += "/";
      if (chance(50)) {
        target += "?";
        const int parts = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < parts; ++i) target += (i ? "&" : "") + pick(asked);
      }
      const Method method = pick(methods);
      const std::optional<std::string> type = pick(types);

      const std::size_t q = target.find('?');
      PathSegments path;
      path.assign(std::string_view(target).substr(0, q));
      Router::Candidates got;
      // The query is passed without its '?', and a target without one passes none, so "/a" and
      // "/a?" reach the router as different requests.
      router.match({method, path,
                    q == std::string::npos ? std::nullopt : std::optional<std::string_view>(std::string_view(target).substr(q + 1)),
                    type ? std::optional<std::string_view>(*type) : std::nullopt},
                   got);
      const auto want = reference_match(router, method, target, type ? std::optional<std::string_view>(*type) : std::nullopt);
      // Route names are unique within a table, so equal lists of names mean the same routes in the
      // same order, and a failure prints something readable.
      auto names = [](const auto& entries) {
        std::vector<std::string> out;
        for (const RouteEntry* e : entries) out.push_back(e->route.name);
        return out;
      };
      // Targets may hold raw bytes such as 0xFF, so the message quotes them with escapes. With the
      // table's number and the fixed seed, that is enough to find the failing draw again.
      ASSERT_EQ(names(got), names(want))
          << method_name(method) << " " << text::quoted(target, text::NonAscii::Escape) << " in table " << table;
      matched += !want.empty();
      several += want.size() > 1;
    }
  }
  // The draw is only worth its time if requests often meet routes, and several at once.
  EXPECT_GT(matched, 5000u);
  // Trial order shows only when more than one route matches, so such requests have a minimum of
  // their own. There are 200 * 500 = 100,000 requests in all, which makes the two minimums 5 and
  // 0.7 percent.
  EXPECT_GT(several, 700u);
}

}  // namespace
}  // namespace tovek::web
