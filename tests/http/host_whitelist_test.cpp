// The host whitelist: what allow_hosts turns into, and which request hosts pass.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "http/app_fixture.hpp"
#include "http/host_whitelist.hpp"
#include "http/set_headers.hpp"
#include "support/log_capture.hpp"
#include "util/text.hpp"
#include "web/fixed_fields.hpp"
#include "web/web.hpp"

namespace tovek::http {
namespace {

using config::test::store_of;
using test::body_of;

// Expected log lines are built around this target: a captured line reads level, space, target,
// colon, space, message. FromConfig cuts that prefix off its warnings, while the rejection test
// compares the whole line.
constexpr const char* kTarget = "tovek::http::host_whitelist";

// An unusable allow_hosts value is no error here: from_config still yields a whitelist, and what
// it dropped shows only in the warnings.
TEST(HostWhitelist, FromConfig) {
  struct Case {
    const char* yaml;
    // Unset means no whitelist at all. A list whose entries are all dropped ends there too, not in
    // an empty set: [[a], {b: 1}] gives two warnings and nullopt. In the mixed list, " Web1 " is
    // trimmed and lowercased to "web1", 5 is dropped, the second web1 merges with the first, and
    // "WEB2:9443" keeps its port.
    std::optional<HostWhitelist::Set> hosts;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", std::nullopt, {}},  // the built-in []
      {"allow_hosts: []\n", std::nullopt, {}},
      {"allow_hosts:\n  - \" Web1 \"\n  - 5\n  - web1\n  - \"WEB2:9443\"\n",
       HostWhitelist::Set{"web1", "web2:9443"},
       {"Ignoring non-string in allow_hosts list: Number(5)"}},
      {"allow_hosts: [[a], {b: 1}]\n", std::nullopt,
       {"Ignoring non-string in allow_hosts list: Sequence [String(\"a\")]",
        "Ignoring non-string in allow_hosts list: Mapping {String(\"b\"): Number(1)}"}},
      {"allow_hosts: web1\n", std::nullopt, {"Ignoring non-array for allow_hosts list: String(\"web1\")"}},
      {"allow_hosts: {a: 1}\n", std::nullopt,
       {"Ignoring non-array for allow_hosts list: Mapping {String(\"a\"): Number(1)}"}},
      {"allow_hosts:\n", std::nullopt, {"Ignoring non-array for allow_hosts list: Null"}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop and before the call, so that each case sees only the lines of its
    // own from_config. The count of exactly one below depends on that.
    test::LogCapture log;
    auto w = HostWhitelist::from_config(store_of(c.yaml));
    ASSERT_TRUE(w) << c.yaml;
    EXPECT_EQ(w->hosts(), c.hosts) << c.yaml;
    std::vector<std::string> warnings;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The cut then removes "WARN " (5), the target and ": " (2), leaving the bare message in
    // logging order.
    for (const auto& line : log.lines())
      if (line.rfind("WARN ", 0) == 0) warnings.push_back(line.substr(5 + std::string(kTarget).size() + 2));
    EXPECT_EQ(warnings, c.warnings) << c.yaml;
    // The summary line is written once for every case, also when no whitelist results.
    EXPECT_EQ(log.count_containing(std::string("DEBUG ") + kTarget + ": Host whitelist: "), 1u) << c.yaml;
  }
  test::LogCapture log;
  // The summary prints the hosts sorted, so the configured order b, a comes out as a, b.
  ASSERT_TRUE(HostWhitelist::from_config(store_of("allow_hosts: [b, a]\n")));
  EXPECT_TRUE(log.has(std::string("DEBUG ") + kTarget + ": Host whitelist: Some({\"a\", \"b\"})"));
}

// Checks the two steps in sequence: request_host_text joins name and port into one text, and the
// whitelist then looks for that whole text.
TEST(HostWhitelist, RequestHostsAgainstTheList) {
  // The entries are lower case already, so the cases with "WEB1" and "Web1" show that the
  // request's text is matched without regard to case.
  const HostWhitelist w(HostWhitelist::Set{"web1", "web1:9443", "[::1]:9443", "192.0.2.7"});
  struct Case {
    std::optional<std::string_view> name;
    std::optional<uint16_t> port;
    // The text keeps the case it came in, and IPv6 names get brackets just once: "::1" and "[::1]"
    // with port 9443 both become "[::1]:9443". A missing or empty name gives "no-host", and the
    // port is then dropped.
    const char* text;
    bool passes;
  } cases[] = {
      {"web1", std::nullopt, "web1", true},
      {"WEB1", std::nullopt, "WEB1", true},
      {"web1", 9443, "web1:9443", true},
      {"Web1", 9443, "Web1:9443", true},
      {"web1", 9080, "web1:9080", false},  // the port is part of the text
      {"web1", 443, "web1:443", false},
      {"web1.", std::nullopt, "web1.", false},  // no name normalising beyond case
      {"web1.example", std::nullopt, "web1.example", false},
      {"::1", 9443, "[::1]:9443", true},
      {"[::1]", 9443, "[::1]:9443", true},
      {"::1", std::nullopt, "[::1]", false},
      {"192.0.2.7", std::nullopt, "192.0.2.7", true},
      {std::nullopt, std::nullopt, "no-host", false},
      {"", std::nullopt, "no-host", false},
      {"", 9443, "no-host", false},
  };
  for (const auto& c : cases) {
    const std::string text = request_host_text(c.name, c.port);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(w.allows(text), c.passes) << text;
    // rewrite_for answers the reverse of allows: nothing for a host that passes, the rejection URI
    // for one that doesn't.
    EXPECT_EQ(w.rewrite_for(text), c.passes ? std::nullopt : std::optional<std::string_view>(REJECTED_URI)) << text;
  }
  // "no-host" is an ordinary text to the list, so listing it admits requests without a host.
  EXPECT_TRUE(HostWhitelist(HostWhitelist::Set{"no-host"}).allows(request_host_text(std::nullopt, std::nullopt)));
  // No whitelist: everything passes, hostless requests included.
  for (const char* text : {"anything", "no-host", ""}) {
    EXPECT_TRUE(HostWhitelist().allows(text));
    // An empty set counts as no whitelist, not as one that rejects every host.
    EXPECT_TRUE(HostWhitelist(HostWhitelist::Set{}).allows(text));
  }
}

TEST(HostWhitelist, TheRejectionIsLoggedWithTheHostAsGiven) {
  const HostWhitelist w(HostWhitelist::Set{"web1"});
  test::LogCapture log;
  // A host that passes must log nothing: the comparison below expects exactly one line from both
  // calls together.
  EXPECT_FALSE(w.rewrite_for("web1"));
  EXPECT_EQ(w.rewrite_for("Evil.Example:9443"), REJECTED_URI);
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("DEBUG ") + kTarget +
                                                 ": Rejecting host not in whitelist: Evil.Example:9443"});
}

// Runs `task` to its end on a private context. The result travels through an optional, since
// co_spawn's completion needs default-constructible values.
template <class T>
T run(web::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  // The lambda captures nothing and takes its state as parameters, so the task is moved into the
  // coroutine's own frame. The reference to the slot stays valid because io.run() returns before
  // this function does.
  auto body = [](web::Task<T> t, std::optional<T>& slot) -> web::Task<void> { slot.emplace(co_await std::move(t)); };
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(std::move(task), out), [&](std::exception_ptr e) { error = e; });
  io.run();
  // A task that threw never filled the optional, so the exception has to be rethrown before the
  // value is read.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// An application with the two configured hooks in their order, a file route that sets its own
// cache policy, a login form route, the not-found route of rejected requests and a 404 page of its
// own: a rejected request must end as the plain 404 whatever of these answered it.
struct App {
  // Names of the recording handlers that ran, in order. The not-found route and the 404 page don't
  // add to it, so it stays empty for a rejected request.
  std::vector<std::string> ran;
  std::optional<web::Server> server;
  web::FixedFields fixed;  // the configured hook's, which every answer goes out with

  explicit App(HostWhitelist whitelist) {
    web::App app{web::Settings{}};
    // A handler that notes that it ran; the file route answers with its own cache policy.
    auto record = [this](std::string name) {
      // The handler keeps a pointer to this App, so the App must not be moved or copied while its
      // server is in use.
      return [this, name](web::Request&) -> web::Task<web::Outcome<web::Response>> {
        ran.push_back(name);
        web::Response res = web::Response::text(name);
        if (name == "file") res.set_header("Cache-Control", "public");
        co_return res;
      };
    };
    auto route = [](const char* name, web::Method method, const char* uri, std::optional<int> rank,
                    web::Handler handler) {
      web::Route r;
      r.name = name;
      r.method = method;
      r.uri = uri;
      r.rank = rank;
      r.handler = std::move(handler);
      return r;
    };
    std::vector<web::Route> routes;
    routes.push_back(route("file", web::Method::Get, "/tovek/<path..>", 10, record("file")));
    routes.push_back(route("login", web::Method::Post, "/login", std::nullopt, record("login")));
    routes.push_back(route("nowhere", web::Method::Get, "/nowhere/notfound", std::nullopt,
                           [](web::Request&) -> web::Task<web::Outcome<web::Response>> { co_return web::error(404); }));
    app.mount("/", std::move(routes));
    app.register_catcher("/", 404, [](web::Status, web::Request&) -> web::Task<web::Outcome<web::Response>> {
      web::Response page = web::Response::html("<h1>Not here</h1>");
      page.set_header("Vary", "Accept-Language");
      co_return page;
    });
    auto headers = std::make_shared<SetHeaders>(SetHeaders::from_config(store_of("")));
    // The fields are taken before the hook is moved into the application on the next line;
    // afterwards the local pointer is empty.
    headers->put_fields(fixed, app.settings());
    app.attach(std::move(headers));
    app.attach(std::make_shared<HostWhitelist>(std::move(whitelist)));
    // Preparing consumes the application, so routes, catcher and hooks must all be in place by
    // now.
    server.emplace(run(std::move(app).prepare()).value());
  }

  web::Response respond(web::Method method, std::string_view target, std::vector<std::pair<std::string, std::string>> headers) {
    auto req = web::Request::make(method, target, std::move(headers));
    // The request is passed by value and so lives in the coroutine's frame until the response is
    // ready. The server is only referenced, which holds because run blocks until the end.
    return run([](web::Server& s, web::Request r) -> web::Task<web::Response> { co_return co_await s.respond(r); }(
        *server, std::move(req)));
  }
};

TEST(HostWhitelist, RejectedRequestsNeverReachTheirRouteAndAnswerThePlain404) {
  App app(HostWhitelist(HostWhitelist::Set{"web1", "web1:9443"}));
  struct Case {
    web::Method method;
    const char* target;
    // No entry at all is a request without a Host field, which differs from a Host field with an
    // empty value; both must be rejected.
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
    const char* route;
  } cases[] = {
      {web::Method::Get, "/tovek/index.html", {{"Host", "web1"}}, true, "file"},
      {web::Method::Get, "/tovek/index.html", {{"Host", "WEB1:9443"}}, true, "file"},
      {web::Method::Post, "/login", {{"Host", "Web1"}}, true, "login"},
      {web::Method::Get, "/tovek/index.html", {{"Host", "evil.example"}}, false, ""},
      {web::Method::Get, "/tovek/index.html?x=1", {{"Host", "web1:9080"}}, false, ""},
      {web::Method::Post, "/login", {{"Host", "evil.example"}}, false, ""},
      {web::Method::Get, "/tovek/index.html", {}, false, ""},
      {web::Method::Get, "/tovek/index.html", {{"Host", ""}}, false, ""},
      {web::Method::Get, "/tovek/index.html", {{"Host", "web1\x01"}}, false, ""},
  };
  for (const auto& c : cases) {
    // One App serves all cases, so the names from the previous one have to go first.
    app.ran.clear();
    const web::Response res = app.respond(c.method, c.target, c.headers);
    const std::string host = c.headers.empty() ? "(none)" : c.headers[0].second;
    // The configured fields go out with every answer.
    const std::vector<web::Header> sent = app.fixed.applied(res.headers());
    auto sent_value = [&](std::string_view name) {
      // Field names are compared without regard to case, and the first match gives the value.
      auto named = [&](const web::Header& h) { return text::iequals(h.name, name); };
      auto f = std::find_if(sent.begin(), sent.end(), named);
      return f == sent.end() ? std::string("(none)") : f->value;
    };
    EXPECT_EQ(sent_value("x-frame-options"), "DENY") << host;
    if (c.passes) {
      EXPECT_EQ(app.ran, std::vector<std::string>{c.route}) << host;
      EXPECT_EQ(res.status().code, 200) << host;
      continue;
    }
    // The message is evaluated only when the check fails, and then the list has a first element,
    // so front() is valid.
    EXPECT_TRUE(app.ran.empty()) << host << " ran " << app.ran.front();
    EXPECT_EQ(res.status().code, 404) << host;
    EXPECT_EQ(res.header("Content-Type"), REJECTED_CONTENT_TYPE) << host;
    // The application's own 404 page is HTML, so this text and the content type above show that
    // its body was replaced, while its Vary field is kept.
    EXPECT_EQ(body_of(res), "Resource not found.") << host;
    EXPECT_EQ(res.header("Vary"), "Accept-Language") << host;  // what the page set stays
    // Read from the fields as sent, after the configured ones were applied, not from the bare
    // response.
    EXPECT_EQ(sent_value("Cache-Control"), FALLBACK_CACHE_CONTROL) << host;
  }

  // With a default whitelist the same foreign host reaches the file route, so the rejections above
  // come from the list and not from the routes.
  App open(HostWhitelist{});
  const web::Response res = open.respond(web::Method::Get, "/tovek/a.js", {{"Host", "evil.example"}});
  EXPECT_EQ(res.status().code, 200);
  EXPECT_EQ(open.ran, std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace tovek::http
