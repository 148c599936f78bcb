// Route templates, default ranks, collisions and the order in which matching routes are tried.
#include <gtest/gtest.h>

#include <map>

#include "web/detail/router.hpp"
#include "web_fixture.hpp"

namespace tovek::web {
namespace {

using test::body_of;
using test::prepare;
using test::respond;
using test::scripted;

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

TEST(WebRouteTemplate, MountJoinAndRefusedTemplates) {
  EXPECT_EQ(join_mount("/login", "/"), "/login");
  EXPECT_EQ(join_mount("/login", "/?<return_url>"), "/login?<return_url>");
  EXPECT_EQ(join_mount("/tovek/", "/<path..>"), "/tovek/<path..>");
  EXPECT_EQ(join_mount("/", "/userConfig.json"), "/userConfig.json");
  // The rank is taken on the mounted template: "/" under "/login" is a fixed path.
  EXPECT_EQ(default_rank(*parse_route_template(join_mount("/login", "/callback?<f..>"))), -10);

  for (const char* bad : {"x", "/<a..>/b", "/a<b>", "/<>", "/<a>/<a>", "/a?<r..>&w", "/%zz"})
    EXPECT_FALSE(parse_route_template(bad)) << bad;
  EXPECT_FALSE(check_mount_base("/<x>"));
  auto q = check_mount_base("/tovek/?a=b");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->dropped_query);
  EXPECT_EQ(q->path, "/tovek/");
}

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
    App app(Settings{});
    app.mount("/", {{.name = "a", .method = Method::Get, .uri = c.a, .handler = scripted("a", nullptr, 0)},
                    {.name = "b", .method = c.method_b, .uri = c.b, .rank = c.rank_b, .handler = scripted("b", nullptr, 0)}});
    auto server = test::run(std::move(app).prepare());
    EXPECT_EQ(!server, c.collide) << c.a << " / " << c.b;
  }
  App bad(Settings{});
  bad.mount("/", {{.name = "broken", .uri = "/<a", .handler = scripted("x", nullptr, 0)}});
  auto s = test::run(std::move(bad).prepare());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("broken"), std::string::npos);
}

// A small copy of the application's table, with handlers that answer as scripted per case.
class RouteTable : public ::testing::Test {
 protected:
  struct Spec {
    const char* name;
    Method method;
    const char* base;
    const char* uri;
    std::optional<int> rank;
    std::optional<std::string> format;
  };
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
    trail.clear();
    App app(Settings{});
    for (const auto& s : specs) {
      int o = outcomes.count(s.name) ? outcomes[s.name] : 0;
      app.mount(s.base, {{.name = s.name, .method = s.method, .uri = s.uri, .rank = s.rank, .format = s.format,
                          .handler = scripted(s.name, &trail, o)}});
    }
    Server server = prepare(std::move(app));
    Response r = respond(server, Request::make(m, target, std::move(headers)));
    return {trail, std::move(r)};
  }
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
  auto [tried, res] = serve(Method::Head, "/", {});
  EXPECT_EQ(tried, std::vector<std::string>{"root"});
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(res.body()));
  EXPECT_EQ(res.header("Content-Length").value_or(""), "4");  // the length of "root"
  EXPECT_EQ(res.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST(WebRouter, ParametersAndQueriesOfTheMatchedRoute) {
  std::map<std::string, std::string> seen;
  App app(Settings{});
  app.mount("/", {{.name = "p",
                   .uri = "/a/<key>/<rest..>?w&<x..>",
                   .handler = [&](Request& req) -> Task<Outcome<Response>> {
                     WEB_TRY(key, req.param("key"));
                     WEB_TRY(rest, req.segments_path("rest"));
                     WEB_TRY(q, req.query_value("q"));
                     WEB_TRY(fields, req.query_fields());
                     seen["key"] = key;
                     seen["rest"] = rest.generic_string();
                     seen["q"] = q.value_or("<none>");
                     std::string f;
                     for (const auto& field : fields) f += field.name + "=" + field.value + ";";
                     seen["fields"] = f;
                     co_return Response::text("ok");
                   }}});
  Server server = prepare(std::move(app));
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

}  // namespace
}  // namespace tovek::web
