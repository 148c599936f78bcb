// The development proxy: the answer it relays and the two routes, against a development server
// that the test starts on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "http/dev_proxy.hpp"
#include "config/config_test_support.hpp"
#include "http/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/http_upstream.hpp"
#include "support/platform_env.hpp"
#include "web/web.hpp"

namespace tovek::http::dev_proxy {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

using config::test::store_of;

// A body of `n` bytes that shows where each byte stands.
std::string pattern(size_t n) {
  // The string starts as n zero bytes and each one is then overwritten, so n = 0 gives an empty
  // string.
  std::string s(n, '\0');
  // Letters step by 7 and shift by one more in each 4096-byte block, so a lost, repeated or
  // swapped stretch tends to break the comparison. Byte 0 is 'a', byte 1 is 'h', and byte 4096 is
  // (28672 + 1) % 26 = 21, 'v'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Runs both proxy routes in memory: requests go straight to the prepared server, and only the leg
// to the development server uses a socket.
class ProxyApp {
 public:
  explicit ProxyApp(const std::string& yaml, Timeouts timeouts = {})
      : store_(store_of(yaml)) {
    web::App app{web::Settings{}};
    app.mount("/", {dev_proxy_noauth(), dev_proxy_route(store_, timeouts)});
    test::add_error_pages(app);
    test::attach_empty_session_store(app);
    // prepare() consumes the app, so the routes, error pages and session store have to be in place
    // before this call.
    auto prepared = test::run_task(io_, std::move(app).prepare());
    if (prepared) server_.emplace(std::move(*prepared));
    else ADD_FAILURE() << prepared.error().report();
  }
  // The answer with its body read to the end (or to where it broke off); `pieces` gets the size of
  // each piece the stream gave and `arrivals` the moment it came.
  struct Answer {
    web::Response response;
    std::string body;
    std::vector<size_t> pieces;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    // Set when the stream ends in an error rather than its normal end; body, pieces and arrivals
    // then hold what came before it.
    bool broke_off = false;
  };
  Answer get(std::string_view target, Headers headers = {}) {
    auto req = web::Request::make(web::Method::Get, target, std::move(headers));
    Answer a{test::run_task(io_, server_->respond(req)), {}, {}, {}, false};
    if (auto* b = std::get_if<web::BytesBody>(&a.response.body())) a.body = b->data;
    if (auto* s = std::get_if<web::StreamBody>(&a.response.body())) {
      for (;;) {
        // The result has two layers: an error in the outer one means the body broke off, and an
        // empty optional inside a good one means it is complete.
        auto piece = test::run_task(io_, s->next());
        if (!piece) {
          a.broke_off = true;
          break;
        }
        if (!*piece) break;
        a.pieces.push_back((*piece)->size());
        // Pushed together with the size, so pieces[i] and arrivals[i] describe the same piece.
        a.arrivals.push_back(std::chrono::steady_clock::now());
        a.body += **piece;
      }
    }
    return a;
  }

 private:
  // Members are destroyed in reverse order, so the server goes first, while the store and the
  // io_context it was set up with still exist.
  config::ConfigStore store_;
  boost::asio::io_context io_;
  std::optional<web::Server> server_;
};

// Content-Length is counted from the body, so callers pass only the status and any further fields,
// without a final line break. "200 OK" with "dev" announces 3 bytes.
std::string answer(const std::string& status_and_headers, const std::string& body) {
  return "HTTP/1.1 " + status_and_headers + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request line of a head.
std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

TEST(DevProxyResponse, StatusHeadersAndBodyAreRelayed) {
  // The inner lambda captures nothing, so its coroutine depends on no object that may be gone by
  // the time it runs.
  auto empty_body = [] { return []() -> web::Task<Expected<std::optional<std::string>, Error>> { co_return std::nullopt; }; };
  ProxyResponse p;
  p.status = 404;
  // Twelve fields go in and five come out. x-private is dropped because the connection field names
  // it, in another case; of the two x-twice values the later one takes the earlier one's place,
  // while both cookies stay.
  p.headers = {{"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"x-twice", "1"}, {"set-cookie", "b=2"},
               {"x-twice", "2"}, {"connection", "keep-alive, X-Private"}, {"x-private", "hop"}, {"keep-alive", "5"},
               {"transfer-encoding", "chunked"}, {"content-length", "7"}, {"upgrade", "h2c"}, {"x-tab", "a\tb"}};
  p.body = empty_body();
  p.length = 7;
  auto out = respond(std::move(p));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status(), web::Status(404));
  std::vector<std::string> fields;
  for (const auto& h : out->headers()) fields.push_back(std::string(h.name) + ": " + std::string(h.value));
  EXPECT_EQ(fields, (std::vector<std::string>{"content-type: text/plain", "set-cookie: a=1", "x-twice: 2",
                                              "set-cookie: b=2", "x-tab: a\tb"}));
  auto* stream = std::get_if<web::StreamBody>(&out->body());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->length, 7u) << "the framework frames the body with the length the server gave";

  ProxyResponse unknown;
  // The framework's status type does not take 299, so the answer turns into a 500 that still
  // carries the server's fields.
  unknown.status = 299;
  unknown.headers = {{"x-a", "b"}};
  unknown.body = empty_body();
  auto mapped = respond(std::move(unknown));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->status(), web::Status(500));
  EXPECT_EQ(mapped->header("x-a"), "b");

  test::LogCapture log;
  ProxyResponse bad;
  // The two bytes after "caf" are one UTF-8 letter; the first, 0xc3, stands at offset 3, as the
  // log reports. One such value refuses the whole answer, the good x-ok field included.
  bad.headers = {{"x-ok", "fine"}, {"x-bad", "caf\xc3\xa9"}};
  bad.body = empty_body();
  auto refused = respond(std::move(bad));
  ASSERT_TRUE(refused.is_error());
  EXPECT_EQ(refused.status(), web::Status(500));
  // The value itself appears only at TRACE; ERROR and DEBUG tell of the failure without quoting
  // it.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR tovek::http::dev_proxy: Failed to parse proxied header value.",
                             "TRACE tovek::http::dev_proxy: Failed to parse proxied header value: value = \"caf\xc3\xa9\"",
                             "DEBUG tovek::http::dev_proxy: Failed to parse proxied header value: invalid byte 0xc3 "
                             "at offset 3 of x-bad"}));
}

TEST(DevProxyRoute, BuildsTheTargetFromTheBaseKindAndPath) {
  test::HttpUpstream dev([](int fd, const std::string&) { test::write_all(fd, answer("200 OK", "dev")); });
  struct Case {
    std::string proxy, target, request_line;
  };
  // Trailing slashes of the base are dropped, a base path is kept and the query is not passed on.
  // Only the x-tovek-ui directory gains index.html. Escapes stay as written: a decoded %3F would
  // begin a query.
  const Case cases[] = {
      {dev.url(), "/tovek-dev/a.js", "GET /tovek-dev/a.js HTTP/1.1"},
      {dev.url() + "/", "/tovek-dev/a.js?x=1", "GET /tovek-dev/a.js HTTP/1.1"},
      {dev.url() + "///", "/x-tovek-ui/dir/", "GET /x-tovek-ui/dir/index.html HTTP/1.1"},
      {dev.url() + "/base", "/tovek-dev/", "GET /base/tovek-dev/ HTTP/1.1"},
      {dev.url(), "/tovek-dev/a%20b/c%3Fd.js", "GET /tovek-dev/a%20b/c%3Fd.js HTTP/1.1"},
  };
  // One development server serves every case and its list of heads grows, so this count proves
  // that each case sent exactly one request.
  size_t seen = 0;
  for (const Case& c : cases) {
    ProxyApp app("proxy: \"" + c.proxy + "\"\n");
    auto a = app.get(c.target, {{"Host", "localhost"}, {"Cookie", "session=secret"}, {"X-Mine", "1"}});
    EXPECT_EQ(a.response.status(), web::Status(200)) << c.target;
    EXPECT_EQ(a.body, "dev") << c.target;
    auto heads = dev.heads();
    ASSERT_EQ(heads.size(), ++seen);
    EXPECT_EQ(request_line(heads.back()), c.request_line) << c.proxy << " " << c.target;
    EXPECT_EQ(heads.back().find("secret"), std::string::npos) << "nothing of the browser's request goes on";
    EXPECT_EQ(heads.back().find("X-Mine"), std::string::npos);
  }
  ProxyApp app("proxy: \"" + dev.url() + "\"\n");
  EXPECT_EQ(app.get("/ui/a.js").response.status(), web::Status(422)) << "no \"tovek-\" in the first segment";
  EXPECT_EQ(dev.heads().size(), seen);
}

TEST(DevProxyRoute, NoServerIsNotFoundAndAnUnreachableOneIsUnavailable) {
  // A missing, null or non-string proxy setting counts as no server at all, hence 404 rather than
  // the 503 of a server that fails.
  for (const char* yaml : {"{}\n", "proxy:\n", "proxy: 5\n"}) {
    ProxyApp app(yaml);
    EXPECT_EQ(app.get("/tovek-dev/a.js").response.status(), web::Status(404)) << yaml;
  }
  // The port is taken from a server whose scope ends at once, so connecting to it later finds no
  // listener.
  uint16_t closed;
  { test::HttpUpstream gone([](int, const std::string&) {}); closed = gone.port(); }
  // A port past 65535 names no port, not the one it comes to modulo 65536.
  test::HttpUpstream wrapped([](int fd, const std::string&) { test::write_all(fd, answer("200 OK", "dev")); });
  for (std::string proxy : {std::string(""), "http://127.0.0.1:" + std::to_string(closed), std::string("ftp://x"),
                            "http://127.0.0.1:" + std::to_string(wrapped.port() + 65536)}) {
    // A new capture for each address keeps the count of DEBUG lines below to this one request.
    test::LogCapture log;
    ProxyApp app("proxy: \"" + proxy + "\"\n");
    EXPECT_EQ(app.get("/tovek-dev/a.js").response.status(), web::Status(503)) << proxy;
    EXPECT_TRUE(log.has("ERROR tovek::http::dev_proxy: Failed to proxy request.")) << proxy;
    EXPECT_EQ(log.count_containing("DEBUG tovek::http::dev_proxy: Failed to proxy request: "), 1u) << proxy;
  }
  // If wrapped listened on 40000, the address would say 105536; cut to 16 bits that is 40000
  // again, and a request would show up here.
  EXPECT_EQ(wrapped.heads().size(), 0u);
}

TEST(DevProxyRoute, AServerThatHangsOrStopsCostsOnlyItsRequest) {
  // The handler has to ask the server whether it is stopping, but is built before the server
  // exists. The pointer is filled in before the first request.
  test::HttpUpstream* self = nullptr;
  test::HttpUpstream dev([&](int fd, const std::string& head) {
    if (head.find("/hang") != std::string::npos) {
      while (!self->stopping()) std::this_thread::sleep_for(10ms);
    } else if (head.find("/stop") != std::string::npos) {
      // Promises 100000 bytes and sends 5000, so the body ends early after a valid head.
      test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000));
    } else {
      test::write_all(fd, answer("200 OK", "fine"));
    }
  });
  self = &dev;
  // The three limits differ so that the elapsed time shows which one fired: /hang accepts the
  // connection and stays silent, which leaves the 300ms answer limit to end it.
  ProxyApp app("proxy: \"" + dev.url() + "\"\n", Timeouts{.connect = 1s, .answer = 300ms, .total = 2s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.get("/tovek-dev/hang").response.status(), web::Status(503));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 50ms of slack under the 300ms limit; the upper one is the total limit,
  // which must not be what ended the wait.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);

  auto stopped = app.get("/tovek-dev/stop");
  // The head was relayed before the body failed, so the status stays 200 and the break shows only
  // in the stream.
  EXPECT_EQ(stopped.response.status(), web::Status(200));
  EXPECT_TRUE(stopped.broke_off);
  EXPECT_EQ(stopped.body, pattern(5000));
  EXPECT_EQ(app.get("/tovek-dev/next").body, "fine");
}

TEST(DevProxyRoute, TheBodyIsStreamedInSmallPiecesAndRepeatedCookiesKept) {
  const std::string big = pattern(1 << 20);
  test::HttpUpstream dev([&](int fd, const std::string&) {
    std::string head = "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nTransfer-Encoding: chunked\r\n\r\n";
    test::write_all(fd, head);
    // 1048576 bytes make 104 chunks of 10000 (size line "2710") and a last one of 8576 ("2180").
    // The chunks are larger than the 4096 limit checked below, so the proxy has to split them.
    for (size_t at = 0; at < big.size(); at += 10000) {
      const std::string piece = big.substr(at, 10000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!test::write_all(fd, size + piece + "\r\n")) return;
    }
    test::write_all(fd, "0\r\n\r\n");
  });
  ProxyApp app("proxy: \"" + dev.url() + "\"\n");
  auto a = app.get("/tovek-dev/big.js");
  EXPECT_EQ(a.response.status(), web::Status(201));
  EXPECT_EQ(a.response.headers().get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(a.response.has_header("transfer-encoding"));
  EXPECT_FALSE(a.broke_off);
  // A plain comparison, so that a failure does not print two bodies of a megabyte.
  EXPECT_TRUE(a.body == big);
  // max_element of an empty range returns its end, which must not be dereferenced.
  ASSERT_FALSE(a.pieces.empty());
  EXPECT_LE(*std::max_element(a.pieces.begin(), a.pieces.end()), 4096u);
  EXPECT_FALSE(std::get<web::StreamBody>(a.response.body()).length) << "chunked on to the browser";
}

// A development server that sends its body slowly: each piece reaches the browser when it is sent,
// not once 4 KiB have gathered or the body has ended.
TEST(DevProxyRoute, EachPieceIsPassedOnAsItArrives) {
  using Clock = std::chrono::steady_clock;
  constexpr int PIECES = 5;
  // The handler records times in sent while the test thread clears and reads it.
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  test::HttpUpstream dev([&](int fd, const std::string& head) {
    // The space after the path ties the match to the end of the target in the request line.
    const bool chunked = head.find("/chunked ") != std::string::npos;
    test::write_all(fd, chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PIECES * 8) + "\r\n\r\n");
    for (int i = 0; i < PIECES; ++i) {
      if (i > 0) std::this_thread::sleep_for(250ms);
      // Each piece is 8 bytes, "piece 0\n" for one. The chunk size "8" and the announced length 5
      // * 8 = 40 rely on this, so PIECES can't go past 10.
      const std::string piece = "piece " + std::to_string(i) + "\n";
      {
        std::lock_guard lock(mutex);
        // Taken before the write, so no byte of a piece can arrive earlier than its recorded time.
        sent.push_back(Clock::now());
      }
      if (!test::write_all(fd, chunked ? "8\r\n" + piece + "\r\n" : piece)) return;
    }
    if (chunked) test::write_all(fd, "0\r\n\r\n");
  });
  ProxyApp app("proxy: \"" + dev.url() + "\"\n");
  for (const char* framing : {"length", "chunked"}) {
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    auto a = app.get(std::string("/tovek-dev/") + framing);
    EXPECT_EQ(a.body, "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\n") << framing;
    std::lock_guard lock(mutex);
    // This check and the next keep the indexes in the loop below within both lists.
    ASSERT_EQ(sent.size(), size_t{PIECES}) << framing;
    ASSERT_EQ(a.pieces, std::vector<size_t>(PIECES, 8)) << framing << ": one piece for each sent";
    // Each piece has to arrive before the next is sent, 250ms later; the last has no successor to
    // compare with.
    for (int i = 0; i + 1 < PIECES; ++i)
      EXPECT_LT(a.arrivals[i], sent[i + 1]) << framing << ": piece " << i << " came only after the next was sent";
  }
}

TEST(DevProxyNoAuth, WithoutASessionGoesToTheLoginPageFirst) {
  test::platform_data_dir();  // the session guard's LTPA road reads the task's configuration
  // No proxy is configured, so the proxy route would answer 404; the 302 below shows that the
  // login redirect comes first.
  ProxyApp app("{}\n");
  auto a = app.get("/tovek-dev/app/main.js?auth=true");
  EXPECT_EQ(a.response.status(), web::Status(302));
  // return_url carries the whole target, its query included.
  EXPECT_EQ(a.response.header("Location"), "/login?return_url=/tovek-dev/app/main.js?auth=true");
  EXPECT_EQ(app.get("/tovek-dev/a%20b?auth=true").response.status(), web::Status(500)) << "no valid URI";
  // The rule for the first path segment holds for this route too, even with auth=true.
  EXPECT_EQ(app.get("/elsewhere/a?auth=true").response.status(), web::Status(422));
}

}  // namespace
}  // namespace tovek::http::dev_proxy
