// The request pipeline: hooks in attach order, URI rewrites, singletons, start-up failures, the
// error-handler chain, the request-local cache, deferred steps and shared state.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "web/detail/security_headers.hpp"
#include "web/fixed_fields.hpp"
#include "web_fixture.hpp"

namespace tovek::web {
namespace {

using test::body_of;
using test::prepare;
using test::respond;
using test::scripted;

// One log is shared by several hooks through a pointer, so its lines show the order between hooks
// and not only within one. It has to outlive the app or server that holds them.
struct Log {
  std::vector<std::string> lines;
};

// Notes each call made to it. The kinds are given by the test while all callbacks are always
// defined, so a line that is missing from the log shows that the pipeline went by kinds() and did
// not call the hook.
class Recorder : public Hook {
 public:
  Recorder(std::string name, Log* log, unsigned kinds) : name_(std::move(name)), log_(log), kinds_(kinds) {}
  std::string name() const override { return name_; }
  unsigned kinds() const override { return kinds_; }
  Task<Expected<void, std::string>> on_startup(App&) override {
    log_->lines.push_back(name_ + ":startup");
    co_return Expected<void, std::string>{};
  }
  // The target is copied at the time of the call, so the line shows what this hook saw, whatever a
  // later hook makes of it.
  void on_request(Request& req) override { log_->lines.push_back(name_ + ":request " + std::string(req.target())); }
  void on_response(const Request& req, Response& res) override {
    log_->lines.push_back(name_ + ":response " + std::string(req.target()) + " " + std::to_string(res.status().code));
  }

 private:
  std::string name_;
  Log* log_;
  unsigned kinds_;
};

// Rewrites requests for hosts other than "good" to "/nowhere/notfound", as the whitelist does.
class Rewriter : public Recorder {
 public:
  using Recorder::Recorder;
  // Records first and rewrites after, so its own line still holds the original target and the
  // hooks after it log the new one. A request without a readable host is rewritten too.
  void on_request(Request& req) override {
    Recorder::on_request(req);
    if (!req.host() || req.host()->name != "good") req.set_uri("/nowhere/notfound");
  }
};

// A type apart from Recorder, so that two singletons of one type can meet under different names
// while the plain recorders stay.
class Single : public Recorder {
 public:
  using Recorder::Recorder;
};

class Failing : public Hook {
 public:
  std::string name() const override { return "Failing"; }
  unsigned kinds() const override { return kStartup; }
  Task<Expected<void, std::string>> on_startup(App&) override { co_return make_unexpected(std::string("no store")); }
};

TEST(WebPipeline, HooksRunInAttachOrderAndSeeTheRewrite) {
  Log log;
  App app(Settings{});
  app.mount("/", {{.name = "nowhere", .uri = "/nowhere/notfound", .handler = scripted("nowhere", nullptr, 1404)},
                  {.name = "page", .uri = "/page", .handler = scripted("page", nullptr, 0)}});
  // The kinds differ on purpose: A has no request step, W no start-up step, and only B has all
  // three, so each phase should log a different set of hooks.
  app.attach(std::make_shared<Recorder>("A", &log, kStartup | kResponse));
  app.attach(std::make_shared<Rewriter>("W", &log, kRequest | kResponse));
  app.attach(std::make_shared<Single>("S1", &log, kResponse | kSingleton));
  app.attach(std::make_shared<Recorder>("B", &log, kStartup | kRequest | kResponse));
  app.attach(std::make_shared<Single>("S2", &log, kResponse | kSingleton));  // replaces S1
  // The app brings the security hook itself, ahead of whatever is attached. S2 stands at the end,
  // behind B: a singleton that replaces another does not inherit its place.
  EXPECT_EQ(app.hook_names(), (std::vector<std::string>{"Security Headers", "A", "W", "B", "S2"}));
  Server server = prepare(std::move(app));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"A:startup", "B:startup"}));

  log.lines.clear();
  // The host is not "good", so W rewrites the target before routing. The page route is never
  // reached and the route at the new target answers 404. W logs the old target with its query, B
  // the new one, and all response steps see the new one, in attach order.
  auto res = respond(server, Request::make(Method::Get, "/page?x=1", {{"Host", "evil"}}));
  EXPECT_EQ(res.status().code, 404);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"W:request /page?x=1", "B:request /nowhere/notfound",
                                                 "A:response /nowhere/notfound 404", "W:response /nowhere/notfound 404",
                                                 "B:response /nowhere/notfound 404", "S2:response /nowhere/notfound 404"}));
  // The security-header hook names fields that the head writer adds: the answer holds its own only.
  EXPECT_FALSE(res.has_header("X-Content-Type-Options"));

  // The same server with the accepted host shows that the rewrite depends on the request and
  // leaves nothing behind.
  res = respond(server, Request::make(Method::Get, "/page", {{"Host", "good"}}));
  EXPECT_EQ(body_of(res), "page");
}

TEST(WebPipeline, SecurityHeadersFillWhatAnAnswerLacksAndNeverReplaceItsOwn) {
  for (bool tls : {false, true}) {
    Settings settings;
    if (tls) settings.tls = TlsSettings{};
    FixedFields fixed;
    SecurityHeaders().put_fields(fixed, settings);
    Headers own;
    // Spelt differently from the hook's X-Frame-Options, so the match has to ignore case. The
    // answer's field keeps its value and place, while the warning uses the hook's spelling.
    own.add("x-frame-options", "DENY");
    test::LogCapture log;
    std::vector<std::pair<std::string, std::string>> out;
    for (const Header& f : fixed.applied(own)) out.emplace_back(f.name, f.value);
    std::vector<std::pair<std::string, std::string>> expected{{"x-frame-options", "DENY"},
                                                              {"X-Content-Type-Options", "nosniff"},
                                                              {"Permissions-Policy", "interest-cohort=()"}};
    if (tls) expected.emplace_back("Strict-Transport-Security", "max-age=31536000");  // only over TLS
    EXPECT_EQ(out, expected) << tls;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN web: Security header X-Frame-Options already present; "
                                                    "keeping the response's value."});
  }
}

TEST(WebPipeline, FailingStartupHookFailsPrepareWithItsText) {
  Log log;
  App app(Settings{});
  app.attach(std::make_shared<Failing>());
  app.attach(std::make_shared<Recorder>("after", &log, kStartup));
  // Runs prepare itself, since the failure it returns is what the test looks at.
  auto s = test::run(std::move(app).prepare());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no store");
  EXPECT_TRUE(log.lines.empty());  // later start-up hooks do not run
}

// Catchers that record themselves; `fails` tells whether and how one fails.
enum class Fails { No, WithStatus, Throwing };
// The tag and the mode are captured by value because the catcher is called long after this
// function has returned. The trail is only pointed to and must outlive the server.
Catcher page(std::string tag, std::vector<std::string>* trail, Fails fails = Fails::No) {
  return [tag, trail, fails](Status s, Request&) -> Task<Outcome<Response>> {
    // Noted before any failure, so the trail lists the handlers that were asked, including those
    // that failed.
    trail->push_back(tag + ":" + std::to_string(s.code));
    if (fails == Fails::Throwing) throw std::runtime_error(tag + " page bug");
    if (fails == Fails::WithStatus) co_return error(500);
    Response r = Response::html(tag + " page");
    // A page starts out as a success; without this line the error would go out with the wrong
    // status.
    r.set_status(s);
    co_return r;
  };
}

TEST(WebPipeline, ErrorHandlerChain) {
  std::vector<std::string> trail;
  using enum Fails;
  const std::string h401 = "Error handler for status 401 ", h500 = "Error handler for status 500 ";
  // One request and what it should leave behind: the catchers asked, in order, the status, a piece
  // of the body, and the log. fail_401 and fail_500 set how the root catchers for those statuses
  // behave.
  struct Case {
    const char* target;
    Fails fail_401, fail_500;
    std::vector<std::string> catchers;
    int status;
    std::string body;
    std::vector<std::string> logged{};  // the warnings and errors
  };
  // When the handler for 401 fails, the one for 500 is asked next, and when that fails too, the
  // built-in page goes out. So /unauth with both failing gives the trail root:401, root:500 and
  // two log lines, while the status is 500 from the first failure on.
  const Case cases[] = {
      {"/missing", No, No, {"root:404"}, 404, "root page"},
      {"/sub/missing", No, No, {"sub:404"}, 404, "sub page"},  // the longest base answers
      {"/subway/missing", No, No, {"root:404"}, 404, "root page"},  // bases end at segments
      {"/unauth", No, No, {"root:401"}, 401, "root page"},
      {"/unauth", WithStatus, No, {"root:401", "root:500"}, 500, "root page",
       {"WARN web: " + h401 + "failed with status 500."}},
      {"/unauth", WithStatus, WithStatus, {"root:401", "root:500"}, 500, "<h1>500 Internal Server Error</h1>",
       {"WARN web: " + h401 + "failed with status 500.", "WARN web: " + h500 + "failed with status 500."}},
      {"/unauth", Throwing, Throwing, {"root:401", "root:500"}, 500, "<h1>500 Internal Server Error</h1>",
       {"ERROR web: " + h401 + "threw: root page bug", "ERROR web: " + h500 + "threw: root page bug"}},
      {"/fwd422", No, No, {}, 422, "<h1>422 Unprocessable Entity</h1>"},  // no handler: default answer
      {"/fwd200", No, No, {}, 200, "<h1>200 OK</h1>"},
      {"/own401", No, No, {}, 401, "own"},  // a response with status 401 is no error
      {"/throws", No, No, {"root:500"}, 500, "root page", {"ERROR web: Route throws threw: handler bug"}},
      // The handler for 500 is not asked again for its own failure.
      {"/throws", No, Throwing, {"root:500"}, 500, "<h1>500 Internal Server Error</h1>",
       {"ERROR web: Route throws threw: handler bug", "ERROR web: " + h500 + "threw: root page bug"}},
  };
  for (const auto& c : cases) {
    trail.clear();
    test::LogCapture log;
    // Catchers differ from case to case, so each gets an app and a server of its own.
    App app(Settings{});
    // The scripted numbers pick the outcome: 1401 ends as an error of status 401, while 422 and
    // 200 are forwards that no later route takes, so their status decides the answer.
    app.mount("/", {{.name = "unauth", .uri = "/unauth", .handler = scripted("u", nullptr, 1401)},
                    {.name = "fwd422", .uri = "/fwd422", .handler = scripted("f", nullptr, 422)},
                    {.name = "fwd200", .uri = "/fwd200", .handler = scripted("f", nullptr, 200)},
                    {.name = "own401", .uri = "/own401", .handler = [](Request&) -> Task<Outcome<Response>> {
                       Response r = Response::text("own");
                       r.set_status(401);
                       // Returned as a response, so the catcher for 401 is not asked although one
                       // is registered.
                       co_return r;
                     }},
                    {.name = "throws", .uri = "/throws", .handler = [](Request&) -> Task<Outcome<Response>> {
                       throw std::runtime_error("handler bug");
                       // Never reached, but the co_return makes the lambda a coroutine. Without it
                       // the exception would leave the call itself instead of the task it returns.
                       co_return Response::text("never");
                     }}});
    app.register_catcher("/", 404, page("root", &trail));
    app.register_catcher("/", 401, page("root", &trail, c.fail_401));
    app.register_catcher("/", 500, page("root", &trail, c.fail_500));
    // The only catcher under /sub. It takes /sub/missing before the root one does, but not
    // /subway/missing, which merely begins with the same letters.
    app.register_catcher("/sub", 404, page("sub", &trail));
    Server server = prepare(std::move(app));
    auto res = respond(server, Request::make(Method::Get, c.target));
    EXPECT_EQ(trail, c.catchers) << c.target;
    EXPECT_EQ(res.status().code, c.status) << c.target;
    // Looks for a piece of the body, because the built-in page holds more than its heading.
    EXPECT_NE(body_of(res).find(c.body), std::string::npos) << c.target << ": " << body_of(res);
    std::vector<std::string> logged;
    // Lines of other levels are left out, so that the comparison covers failures only.
    for (const auto& line : log.lines())
      if (line.starts_with("WARN ") || line.starts_with("ERROR ")) logged.push_back(line);
    EXPECT_EQ(logged, c.logged) << c.target;
  }
}

// An upgrade refused for its version is told the one taken, on whatever answer the error handler
// for 400 writes; a request that is no upgrade, or an upgrade refused for something else, gets no
// such field, nor does an answer that a later route's forward decided.
TEST(WebPipeline, AnUpgradeRefusedForItsVersionIsToldTheVersionTaken) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A complete upgrade request but for its version, which each case adds or leaves out.
  const Fields upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](Fields extra, Fields base) {
    // The extra fields go behind the base, although they are named first in the call. The base is
    // a copy, so the shared upgrade fields stay as they are.
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  struct Case {
    const char* name;
    std::string target;
    Fields fields;
    int status;
    bool told;  // the answer carries Sec-WebSocket-Version: 13
  } cases[] = {
      {"13", "/ws", with({{"Sec-WebSocket-Version", "13"}}, upgrade), 200, false},
      {"8", "/ws", with({{"Sec-WebSocket-Version", "8"}}, upgrade), 400, true},
      {"12", "/ws", with({{"Sec-WebSocket-Version", "12"}}, upgrade), 400, true},
      {"14", "/ws", with({{"Sec-WebSocket-Version", "14"}}, upgrade), 400, true},
      {"13, 8", "/ws", with({{"Sec-WebSocket-Version", "13, 8"}}, upgrade), 400, true},
      {"13 and 8 apart", "/ws", with({{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Version", "8"}}, upgrade), 400,
       true},
      {"missing", "/ws", upgrade, 400, true},
      {"8 and no key", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}},
       400, true},
      {"13 and a bad key", "/ws",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "short"}},
       400, false},
      {"no upgrade", "/ws", {{"Sec-WebSocket-Version", "8"}}, 400, false},
      {"8, then a route that forwards 404", "/ws-then-404", with({{"Sec-WebSocket-Version", "8"}}, upgrade), 404, false},
  };
  // WEB_TRY leaves the handler with the refusal when websocket() gives no upgrade, so the text is
  // reached only for an accepted one. That is why the case with version 13 ends as a plain 200.
  auto guarded = [](Request& req) -> Task<Outcome<Response>> {
    WEB_TRY(upgrade, req.websocket());
    (void)upgrade;
    co_return Response::text("upgrade");
  };
  App app(Settings{});
  // The second target has two routes. The refusal at rank 1 moves on to rank 2, whose forward of
  // 404 is the last word, so the answer no longer speaks of the version.
  app.mount("/", {{.name = "ws", .uri = "/ws", .handler = guarded},
                  {.name = "ws_first", .uri = "/ws-then-404", .rank = 1, .handler = guarded},
                  {.name = "then_404", .uri = "/ws-then-404", .rank = 2, .handler = scripted("n", nullptr, 404)}});
  // Writes a fresh response without the version field. Where the field is found, it was put on
  // after this handler had answered.
  app.register_catcher("/", 400, [](Status, Request&) -> Task<Outcome<Response>> {
    Response r = Response::text("bad request page");
    r.set_status(400);
    co_return r;
  });
  Server server = prepare(std::move(app));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = respond(server, Request::make(Method::Get, c.target, c.fields));
    EXPECT_EQ(res.status().code, c.status);
    if (c.status == 400) {
      EXPECT_EQ(body_of(res), "bad request page");
    }
    // All fields of the name are compared, so a version told twice would fail as well as one told
    // wrongly.
    const auto versions = res.headers().get_all("Sec-WebSocket-Version");
    EXPECT_EQ(versions, c.told ? std::vector<std::string_view>{"13"} : std::vector<std::string_view>{});
  }
}

// The type is what the request's cache is asked by; made tells which run of the lookup produced
// the value.
struct SessionLookup {
  int made;
};

TEST(WebPipeline, LocalCacheDeferredStepsAndCookiesSurviveForwards) {
  int lookups = 0;
  // The maker runs only if this request holds no SessionLookup yet. The counter is raised inside
  // it, so lookups counts real lookups and not calls of resolve.
  auto resolve = [&](Request& req) -> SessionLookup& {
    return req.local<SessionLookup>([&] { return SessionLookup{++lookups}; });
  };
  App app(Settings{});
  // Rank 1 runs first, fills the cache and defers a step, then forwards. Rank 2 serves the same
  // request and finds the cached value, so the body is "1" and not "2".
  app.mount("/", {{.name = "first", .uri = "/x", .rank = 1, .handler = [&](Request& req) -> Task<Outcome<Response>> {
                     resolve(req);
                     // The step outlives the handler that deferred it: the cookie reaches the
                     // answer although that answer comes from the other route.
                     req.defer([](Request& r) -> Task<void> {
                       r.cookies().add({.name = "session", .value = "new"});
                       co_return;
                     });
                     co_return forward(200);
                   }},
                  {.name = "second", .uri = "/x", .rank = 2, .handler = [&](Request& req) -> Task<Outcome<Response>> {
                     co_return Response::text(std::to_string(resolve(req).made));
                   }}});
  Server server = prepare(std::move(app));
  auto res = respond(server, Request::make(Method::Get, "/x"));
  EXPECT_EQ(body_of(res), "1");
  EXPECT_EQ(lookups, 1);
  auto cookies = res.headers().get_all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // Twenty characters cover the name, the value and the path. The attributes after them are not
  // checked here.
  EXPECT_EQ(cookies[0].substr(0, 20), "session=new; Path=/;");

  // A second request has a cache of its own.
  respond(server, Request::make(Method::Get, "/x"));
  EXPECT_EQ(lookups, 2);
}

struct Engine {
  std::string name;
};

TEST(WebPipeline, SharedStateOncePerTypeAndItsGuard) {
  App app(Settings{});
  // The first object of a type stays. A second one is refused with false and does not replace it,
  // as the body "first" confirms further down.
  EXPECT_TRUE(app.manage(std::make_shared<Engine>(Engine{"first"})));
  EXPECT_FALSE(app.manage(std::make_shared<Engine>(Engine{"second"})));
  app.mount("/", {{.name = "engine", .uri = "/e", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     WEB_TRY(engine, State<Engine>::from_request(req));
                     co_return Response::text(engine->name);
                   }},
                  {.name = "absent", .uri = "/a", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     // No int was ever handed to manage, so the guard fails with 500 and the
                     // dereference below is not reached.
                     WEB_TRY(n, State<int>::from_request(req));
                     co_return Response::text(std::to_string(*n));
                   }}});
  Server server = prepare(std::move(app));
  EXPECT_EQ(body_of(respond(server, Request::make(Method::Get, "/e"))), "first");
  EXPECT_EQ(respond(server, Request::make(Method::Get, "/a")).status().code, 500);
}

// The target is written into a header as it stands, so spaces, line breaks and other control
// characters have to be refused, as do broken percent escapes such as %zz and the cut-off %4.
// Fragments, queries alone and targets without a scheme are all fine.
TEST(WebPipeline, RedirectRefusesTargetsThatAreNoUriReference) {
  struct Case {
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {"/tovek/", true},        {"/tovek/#/a?b=c", true},  {"https://h:9443/p?q", true}, {"?x=1", true},
      {"/a b", false},          {"/a\r\nSet-Cookie: x", false}, {"/a\nb", false},    {"/a\x01", false},
      {"/a%zz", false},         {"http://[::1", false},
      // A host that begins with an IPv4 address is a name.
      {"https://10.0.0.1.nip.io:9443/p", true}, {"//10.0.0.1.nip.io/p", true}, {"//10.0.0.1.x!%41/p", true},
      {"https://10.0.0.1.x%4/p", false}, {"https://1.2.3.4:5:6/p", false}, {"//10.0.0.1.a:b/p", false},
      // Nor is a port followed by more than digits, whatever the host.
      {"https://h:5:6/p", false}, {"//h:80x/p", false},
  };
  for (const auto& c : cases) {
    auto r = redirect_found(c.target);
    EXPECT_EQ(r.is_success(), c.ok) << c.target;
    if (r) {
      EXPECT_EQ(r->status().code, 302);
      // The target goes out unchanged, neither normalised nor escaped again.
      EXPECT_EQ(r->header("Location").value_or(""), c.target);
      EXPECT_TRUE(std::holds_alternative<EmptyBody>(r->body()));
    } else {
      // An error and not a forward, so no later route answers in place of the refused redirect.
      EXPECT_TRUE(r.is_error());
      EXPECT_EQ(r.status().code, 500);
    }
  }
  EXPECT_EQ(redirect_temporary("/")->status().code, 307);
}

TEST(WebRequest, HostClientAddressSecureAndLanguages) {
  Settings s;
  // The scheme is taken from this header once it is named here. Name and value are matched without
  // regard to case: X-Forwarded-Proto with HTTPS makes the request secure.
  s.proxy_proto_header = "x-forwarded-proto";
  App app(s);
  std::vector<std::string> seen;
  app.mount("/", {{.name = "r", .uri = "/", .handler = [&](Request& req) -> Task<Outcome<Response>> {
                     const auto host = req.host();
                     // Overwritten by each request: host, port, client address and security take
                     // the first four places, and the languages follow.
                     seen = {host ? host->name : "-", host && host->port ? std::to_string(*host->port) : "-",
                             req.client_ip(), req.is_secure() ? "secure" : "plain"};
                     for (auto& l : req.accept_languages()) seen.push_back(l);
                     co_return Response::text("");
                   }}});
  Server server = prepare(std::move(app));
  Peer peer{"10.0.0.9", 5555, false};
  // pt_br and zh-hant-tw carry no weight and so go ahead of the two at 0.5. Those two keep the
  // order they were sent in, de before en. Tags come out in their usual spelling, x! is dropped as
  // no tag, and the spaces around the address are trimmed.
  respond(server, Request::make(Method::Get, "/",
                                {{"Host", "example.org:9080"}, {"X-Real-IP", " 192.0.2.1 "},
                                 {"X-Forwarded-Proto", "HTTPS"}, {"Accept-Language", "de;q=0.5, pt_br, zh-hant-tw, x!, en;q=0.5"}},
                                {}, peer));
  EXPECT_EQ(seen, (std::vector<std::string>{"example.org", "9080", "192.0.2.1", "secure", "pt-BR", "zh-Hant-TW", "de", "en"}));
  // A weight that reads as no number counts as 0 and leaves the order of the others alone.
  respond(server, Request::make(Method::Get, "/", {{"Host", "h"}, {"Accept-Language", "de;q=0.5, fr;q=nan, en"}}));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()), (std::vector<std::string>{"en", "de", "fr"}));
  // A host that cannot be read counts as none, an X-Real-IP that is no address gives way to the
  // peer's own, and without the proxy's header the request is plain.
  respond(server, Request::make(Method::Get, "/", {{"Host", "bad host"}, {"X-Real-IP", "nope"}}, {}, peer));
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "-", "10.0.0.9", "plain"}));
  respond(server, Request::make(Method::Get, "http://[::1]:8/?q", {{"Host", "other"}}));
  EXPECT_EQ(seen[0] + ":" + seen[1], "[::1]:8");  // an absolute-form target names the host
}

}  // namespace
}  // namespace tovek::web
