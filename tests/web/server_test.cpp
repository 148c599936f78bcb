// The listener over real loopback sockets, with Beast as the client: keep-alive, HEAD, limits and
// time-outs, 100-continue, files, graceful shutdown, TLS contexts picked per connection, WebSocket.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "http/set_headers.hpp"
#include "rt/as_tuple.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/raw_exchange.hpp"
#include "support/temp_dir.hpp"
#include "web/detail/listening.hpp"
#include "web/web.hpp"

// Every epoll_ctl of this process on a socket, counted by what it does (the reactor's wake-ups
// change the registration of an eventfd, not counted): the server's own calls bind to this
// definition.
static std::atomic<int> socket_registrations{0};  // EPOLL_CTL_ADD
static std::atomic<int> socket_rearms{0};         // EPOLL_CTL_MOD
static std::atomic<int> socket_removals{0};       // EPOLL_CTL_DEL

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  using Real = int (*)(int, int, int, struct epoll_event*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_ctl"));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
    (op == EPOLL_CTL_ADD ? socket_registrations : op == EPOLL_CTL_MOD ? socket_rearms : socket_removals).fetch_add(1);
  return real(epfd, op, fd, event);
}

namespace tovek::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(rt::kTuple);
}

// A prepared server launched on a runtime of its own; shut down and joined when it goes. With
// `per_worker`, every worker's context accepts and serves connections, as in the task.
class Live {
 public:
  explicit Live(App app, unsigned workers = 2, bool per_worker = false) : per_worker_(per_worker) {
    auto rt = rt::Runtime::build({}, workers);
    if (!rt) throw std::runtime_error("no runtime");
    rt_ = std::move(*rt);
    auto s = rt::block_on(*rt_, std::move(app).prepare());
    if (!s) throw std::runtime_error(s.error().message());
    server_.emplace(std::move(*s));
    done_ = launch(*server_);
    auto deadline = Clock::now() + 5s;
    while (server_->local_port() == 0 && Clock::now() < deadline &&
           done_.wait_for(1ms) != std::future_status::ready) {
    }
  }
  ~Live() {
    stop();
    rt_->shutdown(5s);
  }
  std::future<Expected<void, Error>> launch(Server& s) {
    auto p = std::make_shared<std::promise<Expected<void, Error>>>();
    auto f = p->get_future();
    asio::co_spawn(rt_->io(), s.launch(per_worker_ ? rt_->contexts() : ConnectionContexts{}),
                   [p](std::exception_ptr e, Expected<void, Error> r) {
      p->set_value(e ? Expected<void, Error>(make_unexpected(Error("launch threw"))) : std::move(r));
    });
    return f;
  }
  // Notifies the shutdown and answers how long launch took to return after it.
  std::chrono::milliseconds stop() {
    auto start = Clock::now();
    server_->shutdown_handle().notify();
    if (done_.valid()) {
      if (done_.wait_for(15s) == std::future_status::ready) result_ = done_.get();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  std::uint16_t port() const { return server_->local_port(); }
  Server& server() { return *server_; }
  rt::Runtime& runtime() { return *rt_; }
  std::future<Expected<void, Error>>& done() { return done_; }

 private:
  bool per_worker_;
  std::unique_ptr<rt::Runtime> rt_;
  std::optional<Server> server_;
  std::future<Expected<void, Error>> done_;
  std::optional<Expected<void, Error>> result_;
};

Settings local_settings() {
  Settings s;
  s.address = "127.0.0.1";
  s.port = 0;
  return s;
}

Handler text(std::string body) {
  return [body](Request&) -> Task<Outcome<Response>> { co_return Response::text(body); };
}

// A blocking client connection.
struct Client {
  asio::io_context io;
  tcp::socket sock{io};
  beast::flat_buffer buf;
  explicit Client(std::uint16_t port) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }

  http::response<http::string_body> get(const std::string& target, http::verb verb = http::verb::get,
                                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "localhost");
    for (auto& [n, v] : headers) req.set(n, v);
    http::write(sock, req);
    http::response_parser<http::string_body> p;
    p.skip(verb == http::verb::head);
    http::read(sock, buf, p);
    return p.release();
  }
  void send(std::string_view raw) { asio::write(sock, asio::buffer(raw.data(), raw.size())); }
  // Reads until the server closes; answers what came.
  std::string read_to_close() {
    std::string out(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    beast::error_code ec;
    char tmp[4096];
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      out.append(tmp, n);
    }
    return out;
  }
};

TEST(WebServer, KeepAliveHeadAndNoServerName) {
  App app(local_settings());
  app.mount("/", {{.name = "hello", .uri = "/hello", .handler = text("hello world")}});
  Live live(std::move(app));
  ASSERT_NE(live.port(), 0);
  Client c(live.port());
  for (int i = 0; i < 3; ++i) {
    auto r = c.get("/hello");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "hello world");
    EXPECT_TRUE(r.keep_alive());
    EXPECT_EQ(r.count(http::field::server), 0u);
    EXPECT_EQ(r.count(http::field::date), 1u);
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  }
  auto h = c.get("/hello", http::verb::head);  // same connection
  EXPECT_EQ(h.result_int(), 200);
  EXPECT_EQ(h[http::field::content_length], "11");
  EXPECT_TRUE(h.body().empty());
  auto missing = c.get("/nope");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(c.get("/hello").body(), "hello world");  // still the same connection
}

// An answer with its Date field's value written as "*", so that whole answers compare.
std::string mask_date(std::string s) {
  for (std::size_t at = 0; (at = s.find("\r\nDate: ", at)) != std::string::npos; at += 9)
    s.replace(at + 8, s.find("\r\n", at + 8) - (at + 8), "*");
  return s;
}

// The bytes of whole answers as they go out: status line, fields in their order and spelling, the
// fields the writer adds (Date, Connection, Content-Length) and the body, for every body kind,
// HEAD, HTTP/1.0 and fields a route set that the writer must drop or keep. Date is masked.

TEST(WebServer, AnswersGoOutByteForByte) {
  tovek::test::TempDir dir;
  auto path = dir.write("five.txt", "abcde");
  App app(local_settings());
  // x-frame-options replaces the security hook's field in its place.
  app.attach(std::make_shared<::tovek::http::SetHeaders>(
      ::tovek::http::SetHeaders::Map{{"cache-control", "no-store"}, {"x-frame-options", "DENY"}}));
  app.mount("/", {{.name = "text", .uri = "/text", .handler = text("hello")},
                  {.name = "file", .uri = "/file", .handler = [path](Request&) -> Task<Outcome<Response>> {
                     auto f = File::open(path);
                     if (!f) co_return error(404);
                     co_return Response::file(std::move(*f));
                   }},
                  {.name = "none", .uri = "/none", .handler = [](Request&) -> Task<Outcome<Response>> {
                     co_return Response::empty(204);
                   }},
                  {.name = "empty", .uri = "/empty", .handler = [](Request&) -> Task<Outcome<Response>> {
                     co_return Response::empty(200);
                   }},
                  {.name = "odd", .uri = "/odd", .handler = [](Request&) -> Task<Outcome<Response>> {
                     Response r = Response::bytes("application/x-odd", "odd body");
                     r.add_header("content-length", "99");
                     r.add_header("Connection", "upgrade");
                     r.add_header("transfer-encoding", "gzip");
                     r.add_header("date", "Mon, 01 Jan 2001 00:00:00 GMT");
                     r.add_header("set-cookie", "a=1");
                     r.add_header("x-MiXeD", " \tv  w\t ");
                     r.add_header("Set-Cookie", "b=2");
                     r.add_header("x-empty", "  ");
                     co_return r;
                   }},
                  {.name = "moved", .uri = "/moved", .handler = [](Request&) -> Task<Outcome<Response>> {
                     co_return redirect_temporary("/text?x=1");
                   }}});
  Live live(std::move(app));
  ASSERT_NE(live.port(), 0);

  const std::string close = "GET /text HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* request;  // sent before `close` on the same connection
    std::string answer;   // what comes back for it, Date masked
  };
  // The fields that the security and the configured hook give every answer, in their order.
  const std::string hooks =
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Permissions-Policy: interest-cohort=()\r\n"
      "cache-control: no-store\r\n";
  // What the closing GET of /text gets, after each case's answer.
  const std::string last =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n" +
      hooks +
      "Date: *\r\n"
      "Connection: close\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello";
  const Case cases[] = {
      {"GET /text HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n" +
       hooks +
       "Date: *\r\n"
       "Content-Length: 5\r\n"
       "\r\n"
       "hello"},
      {"HEAD /text HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n" +
       hooks +
       "Content-Length: 5\r\n"
       "Date: *\r\n"
       "\r\n"},
      {"GET /file HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" +
       hooks +
       "Date: *\r\n"
       "Content-Length: 5\r\n"
       "\r\n"
       "abcde"},
      {"HEAD /file HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" +
       hooks +
       "Content-Length: 5\r\n"
       "Date: *\r\n"
       "\r\n"},
      {"GET /none HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" +
       hooks +
       "Date: *\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"GET /empty HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" +
       hooks +
       "Date: *\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"GET /odd HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: application/x-odd\r\n"
       "date: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
       "set-cookie: a=1\r\n"
       "Set-Cookie: b=2\r\n"
       "x-MiXeD: v  w\r\n"
       "x-empty: \r\n" +
       hooks +
       "Content-Length: 8\r\n"
       "\r\n"
       "odd body"},
      {"GET /moved HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Location: /text?x=1\r\n" +
       hooks +
       "Date: *\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/html; charset=utf-8\r\n" +
       hooks +
       "Date: *\r\n"
       "Content-Length: 128\r\n"
       "\r\n"
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head><body><h1>404 Not Found</h1></body></html>\n"},
      {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n" +
       hooks +
       "Date: *\r\n"
       "Connection: keep-alive\r\n"
       "Content-Length: 5\r\n"
       "\r\n"
       "hello"},
      {"GET /file HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" +
       hooks +
       "Date: *\r\n"
       "Connection: keep-alive\r\n"
       "Content-Length: 5\r\n"
       "\r\n"
       "abcde"},
  };
  for (const Case& c : cases) {
    Client cl(live.port());
    cl.send(c.request + close);
    EXPECT_EQ(mask_date(cl.read_to_close()), c.answer + last) << c.request;
  }
  // HTTP/1.0 without keep-alive: no Connection field, and the connection ends after the answer.
  Client ten(live.port());
  ten.send("GET /file HTTP/1.0\r\n\r\n");
  EXPECT_EQ(mask_date(ten.read_to_close()), "HTTP/1.0 200 OK\r\n" + hooks +
                                                "Date: *\r\n"
                                                "Content-Length: 5\r\n"
                                                "\r\n"
                                                "abcde");
}

// Heads the writer frames itself: a streamed body in chunks or with its length, a status that is
// rarely answered, a field that could not be written (left out when it was set), and the plain
// answer to a request that never reached the pipeline.
TEST(WebServer, StreamedRareAndRefusedAnswersGoOutByteForByte) {
  auto pieces = [](std::vector<std::string> list) -> StreamNext {
    auto left = std::make_shared<std::vector<std::string>>(std::move(list));
    return [left]() -> Task<Expected<std::optional<std::string>, Error>> {
      if (left->empty()) co_return std::optional<std::string>{};
      std::string next = std::move(left->front());
      left->erase(left->begin());
      co_return std::optional<std::string>(std::move(next));
    };
  };
  App app(local_settings());
  app.mount("/", {{.name = "chunks", .uri = "/chunks", .handler = [&](Request&) -> Task<Outcome<Response>> {
                     Response r = Response::stream(200, pieces({"abc", "", "abcdefghijklmnopqrstuvwxyz"}));
                     r.add_header("Transfer-Encoding", "gzip");
                     r.add_header("x-a", "1");
                     co_return r;
                   }},
                  {.name = "sized", .uri = "/sized", .handler = [&](Request&) -> Task<Outcome<Response>> {
                     co_return Response::stream(201, pieces({"ab", "cde"}), 5);
                   }},
                  {.name = "teapot", .uri = "/teapot", .handler = [](Request&) -> Task<Outcome<Response>> {
                     co_return Response::empty(418);
                   }},
                  {.name = "refused", .uri = "/refused", .handler = [](Request&) -> Task<Outcome<Response>> {
                     Response r = Response::text("kept");
                     EXPECT_FALSE(r.set_header("x-long", std::string(Headers::kLongest + 1, 'v')));
                     // (As a literal it would not compile.)
                     EXPECT_FALSE(r.add_header("x-split", std::string_view("a\r\nx-injected: 1")));
                     co_return r;
                   }}});
  Live live(std::move(app));
  ASSERT_NE(live.port(), 0);

  const std::string hooks =
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n"
      "Permissions-Policy: interest-cohort=()\r\n";
  struct Case {
    const char* request;
    std::string answer;  // Date masked
  } cases[] = {
      {"GET /chunks HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "x-a: 1\r\n" +
       hooks +
       "Date: *\r\n"
       "Connection: close\r\n"
       "Transfer-Encoding: chunked\r\n"
       "\r\n"
       "3\r\nabc\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
      {"GET /sized HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /sized HTTP/1.0\r\n\r\n",
       "HTTP/1.0 201 Created\r\n" + hooks +
       "Date: *\r\n"
       "Connection: keep-alive\r\n"
       "Content-Length: 5\r\n"
       "\r\n"
       "abcde"
       "HTTP/1.0 201 Created\r\n" + hooks +
       "Date: *\r\n"
       "Content-Length: 5\r\n"
       "\r\n"
       "abcde"},
      {"GET /teapot HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 418 I'm a teapot\r\n" + hooks +
       "Date: *\r\n"
       "Connection: close\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"GET /refused HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n" +
       hooks +
       "Date: *\r\n"
       "Connection: close\r\n"
       "Content-Length: 4\r\n"
       "\r\n"
       "kept"},
      {"GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Date: *\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Connection: close\r\n"
       "Content-Length: 132\r\n"
       "\r\n"
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>400 Bad Request</title></head><body><h1>400 Bad "
       "Request</h1></body></html>\n"},
  };
  for (const Case& c : cases) {
    Client cl(live.port());
    cl.send(c.request);
    EXPECT_EQ(mask_date(cl.read_to_close()), c.answer) << c.request;
  }
}

// The security and the configured fields as they go out: after the route's, a route's own field of
// a security name kept (with a warning) and one of a configured name replaced in its place, a
// route's own cache policy kept, and a configured field the writer reads itself counted.
TEST(WebServer, HookFieldsGoOutByteForByte) {
  auto own = [](std::string name, std::string value) -> Handler {
    return [name, value](Request&) -> Task<Outcome<Response>> {
      Response r = Response::text("hello");
      r.set_header(name, value);
      co_return r;
    };
  };
  App app(local_settings());
  app.attach(std::make_shared<::tovek::http::SetHeaders>(::tovek::http::SetHeaders::Map{
      {"x-frame-options", "DENY"}, {"referrer-policy", " same-origin "}, {"strict-transport-security", "max-age=5"}}));
  app.mount("/", {{.name = "plain", .uri = "/plain", .handler = text("hello")},
                  {.name = "frame", .uri = "/frame", .handler = own("X-Frame-Options", "SAMEORIGIN")},
                  {.name = "referrer", .uri = "/referrer", .handler = own("Referrer-Policy", "no-referrer")},
                  {.name = "cached", .uri = "/cached", .handler = own("Cache-Control", "public")}});
  Live live(std::move(app));
  ASSERT_NE(live.port(), 0);

  const std::string type = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string end = "Date: *\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
  const std::string nosniff = "X-Content-Type-Options: nosniff\r\n", deny = "X-Frame-Options: DENY\r\n",
                    policy = "Permissions-Policy: interest-cohort=()\r\n", referrer = "referrer-policy: same-origin\r\n",
                    sts = "strict-transport-security: max-age=5\r\n",
                    fallback = "cache-control: no-store, no-cache, must-revalidate, max-age=0\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"GET /plain", "HTTP/1.1 200 OK\r\n" + type + nosniff + deny + policy + referrer + sts + fallback + end},
      {"GET /frame", "HTTP/1.1 200 OK\r\n" + type + deny + nosniff + policy + referrer + sts + fallback + end},
      {"GET /referrer", "HTTP/1.1 200 OK\r\n" + type + "Referrer-Policy: same-origin\r\n" + nosniff + deny + policy +
                            sts + fallback + end},
      {"GET /cached", "HTTP/1.1 200 OK\r\n" + type + "Cache-Control: public\r\n" + nosniff + deny + policy + referrer +
                          sts + end},
      {"HEAD /plain", "HTTP/1.1 200 OK\r\n" + type + nosniff + deny + policy + referrer + sts + fallback +
                          "Content-Length: 5\r\nDate: *\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [request, answer] : cases) {
    test::LogCapture log;
    Client cl(live.port());
    cl.send(std::string(request) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(mask_date(cl.read_to_close()), answer) << request;
    EXPECT_EQ(log.count_containing("WARN web: Security header"), std::string_view(request) == "GET /frame" ? 1u : 0u)
        << request;
  }

  App dated(local_settings());
  dated.attach(std::make_shared<::tovek::http::SetHeaders>(
      ::tovek::http::SetHeaders::Map{{"date", "Mon, 01 Jan 2001 00:00:00 GMT"}}));
  dated.mount("/", {{.name = "plain", .uri = "/plain", .handler = text("hello")}});
  Live other(std::move(dated));
  Client cl(other.port());
  cl.send("GET /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_to_close()), "HTTP/1.1 200 OK\r\n" + type + nosniff + "X-Frame-Options: SAMEORIGIN\r\n" +
                                               policy + "date: Mon, 01 Jan 2001 00:00:00 GMT\r\n" + fallback +
                                               "Connection: close\r\nContent-Length: 5\r\n\r\nhello");
}

// Whatever throws is answered 500 and logged once, at ERROR, with what it says: a route by the
// pipeline, and what escapes the pipeline (here a hook that throws no std::exception) by the
// listener.
TEST(WebServer, WhatThrowsIsAnswered500AndLoggedOnceWithItsText) {
  struct Throwing final : Hook {
    std::string name() const override { return "throwing"; }
    unsigned kinds() const override { return kRequest; }
    void on_request(Request& req) override {
      if (req.raw_path() == "/hook") throw 42;
    }
  };
  App app(local_settings());
  app.attach(std::make_shared<Throwing>());
  app.mount("/", {{.name = "thrower", .uri = "/route", .handler = [](Request&) -> Task<Outcome<Response>> {
                     throw std::runtime_error("handler bug");
                     co_return Response::text("never");
                   }},
                  {.name = "hello", .uri = "/hook", .handler = text("hi")},
                  {.name = "ws", .uri = "/ws", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     WEB_TRY(upgrade, req.websocket());
                     (void)upgrade;
                     co_return Response::websocket([](WsStream&, ShutdownHandle) -> Task<void> {
                       throw std::runtime_error("channel bug");
                       co_return;
                     });
                   }}});
  Live live(std::move(app), /*workers=*/1);
  const std::pair<const char*, std::string> cases[] = {
      {"/route", "ERROR web: Route thrower threw: handler bug"},
      {"/hook", "ERROR web: The request pipeline threw; answering 500: unknown exception"},
  };
  for (const auto& [target, line] : cases) {
    test::LogCapture log;
    Client cl(live.port());
    EXPECT_EQ(cl.get(target).result_int(), 500) << target;
    EXPECT_EQ(log.count_containing("ERROR "), 1u) << target;
    EXPECT_TRUE(log.has(line)) << target;
  }
  // A WebSocket handler that throws ends its channel, with the same one line.
  test::LogCapture log;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), live.port()});
  ws.handshake("localhost", "/ws");
  beast::flat_buffer b;
  beast::error_code ec;
  ws.read(b, ec);
  EXPECT_TRUE(ec);
  // The line comes before the close the client has just seen.
  EXPECT_TRUE(log.has("ERROR web: A WebSocket handler threw: channel bug"));
  EXPECT_EQ(log.count_containing("ERROR "), 1u);
}

TEST(WebServer, BadRequestsCostOnlyTheirConnection) {
  Settings s = local_settings();
  s.limits.header_timeout = 400ms;
  s.limits.keep_alive = 300ms;
  App app(s);
  app.mount("/", {{.name = "hello", .uri = "/hello", .handler = text("hi")}});
  Live live(std::move(app), /*workers=*/1);

  struct Case {
    std::string raw;
    const char* status_line;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hel%zzlo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"GET /hello HTTP/1.1\r\nHost: bad host name\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},  // HTTP/1.1 needs a Host
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
  };
  for (const auto& c : cases) {
    Client cl(live.port());
    cl.send(c.raw);
    std::string got = cl.read_to_close();
    EXPECT_EQ(got.substr(0, 12), c.status_line) << c.raw.substr(0, 60);
  }

  // A client that stops half-way through its headers, one that never sends anything, and an idle
  // keep-alive connection are closed after their time-outs, while others are served meanwhile by
  // the one worker thread.
  auto start = Clock::now();
  Client slow(live.port());
  slow.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  Client silent(live.port());
  Client idle(live.port());
  EXPECT_EQ(idle.get("/hello").body(), "hi");
  Client other(live.port());
  EXPECT_EQ(other.get("/hello").body(), "hi");
  EXPECT_EQ(slow.read_to_close(), "");
  EXPECT_EQ(silent.read_to_close(), "");
  EXPECT_EQ(idle.read_to_close(), "");
  auto took = Clock::now() - start;
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 300ms);
}

// A head over the header limit is answered by what in it is too long, told from what came: 414
// while the request line is still open in its target within the limit, 431 when the line ended
// and the fields are over or the line is long only by its method, 400 when what came begins no
// request line. Each case under a limit below the server's first read (the parser sees the head
// in one piece) and one far above it (the head comes in pieces), with the same answer and line.
TEST(WebServer, AHeadOverTheLimitIsAnsweredByWhatIsLong) {
  for (const std::size_t limit : {std::size_t{1024}, std::size_t{32 * 1024}}) {
    Settings s = local_settings();
    s.limits.header = limit;
    App app(s);
    app.mount("/", {{.name = "hello", .uri = "/hello", .handler = text("hi")}});
    Live live(std::move(app), /*workers=*/1);
    const std::string over(limit + 100, 'a');
    const std::string half(limit / 2, 'a');
    const std::string target = "DEBUG web::request: Request target over ";
    const std::string header = "DEBUG web::request: Request header over ";
    const std::string malformed = "DEBUG web::request: Malformed request from 127.0.0.1: ";
    struct Case {
      std::string raw;
      const char* status_line;
      std::string logged;
    };
    const Case cases[] = {
        {"GET /" + over + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414", target},
        {"GET http://x.example/p?" + over + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414", target},
        {"GET /" + over, "HTTP/1.1 414", target},
        // The line's CR is the limit's last byte: what did not fit is still the target's line.
        {"GET /" + std::string(limit - 15, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414", target},
        // A whole line, and fields that take the head over the limit.
        {"GET /" + half + " HTTP/1.1\r\nHost: x\r\nX-Big: " + half + half + "\r\n\r\n", "HTTP/1.1 431", header},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + over + "\r\n\r\n", "HTTP/1.1 431", header},
        // Long only by its method, which names no target.
        {std::string(limit + 100, 'G') + " /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431", header},
        {std::string(limit - 1, 'G') + " /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431", header},
        // A version that is none, however long the target before it.
        {"GET /" + half + " " + over + "\r\nHost: x\r\n\r\n", "HTTP/1.1 400", malformed + "bad version"},
        {"GET /hello HTTP/1.1" + over + "\r\nHost: x\r\n\r\n", "HTTP/1.1 400", malformed + "bad version"},
        // Bytes no request line holds, within the limit.
        {"GET /" + half + "\x01" + over + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400", malformed + "bad target"},
        {"GET /" + half + "\t" + over + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400", malformed + "bad target"},
        {"G@T /" + over + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400", malformed + "bad method"},
    };
    for (const auto& c : cases) {
      test::LogCapture log;
      Client cl(live.port());
      cl.send(c.raw);
      const std::string got = cl.read_to_close();
      EXPECT_EQ(got.substr(0, 12), c.status_line) << limit << " " << c.raw.substr(0, 60);
      EXPECT_EQ(log.count_containing(c.logged), 1u) << limit << " " << c.raw.substr(0, 60);
    }
  }
}

// The connections of a worker share one timer for their deadlines. A connection that parks after
// another has begun to wait under a much later deadline still ends at its own time-out, and the
// earlier one's deadline ends nothing else: the stalled head, finished later, is answered. Both as
// the task runs (a context per worker) and on strands of one context run by several threads.
TEST(WebServer, EachConnectionEndsAtItsOwnDeadline) {
  for (bool per_worker : {true, false}) {
    Settings s = local_settings();
    s.limits.header_timeout = 30s;
    s.limits.keep_alive = 300ms;
    App app(s);
    app.mount("/", {{.name = "hello", .uri = "/hello", .handler = text("hi")}});
    Live live(std::move(app), per_worker ? 1 : 2, per_worker);

    Client stalled(live.port());
    stalled.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(50ms);  // its wait under the late deadline has begun
    Client idle(live.port());
    EXPECT_EQ(idle.get("/hello").body(), "hi");
    const auto start = Clock::now();
    EXPECT_EQ(idle.read_to_close(), "") << per_worker;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms) << per_worker;
    EXPECT_LT(took, 3s) << per_worker;

    stalled.send("Connection: close\r\n\r\n");
    EXPECT_NE(stalled.read_to_close().find("\r\n\r\nhi"), std::string::npos) << per_worker;
  }
}

// Each request below carries "GET /hello" behind it on the same connection. A head whose body
// framing or target is refused gets one answer and the connection closes, so the bytes behind it
// never run as a request of their own; an accepted head is answered and the next request too.
TEST(WebServer, RefusedFramingAndTargetsCloseBeforeTheBytesBehindThemRun) {
  App app(local_settings());
  app.mount("/", {{.name = "hello", .uri = "/hello", .handler = text("hi")},
                  {.name = "post", .method = Method::Post, .uri = "/x", .handler = text("posted")}});
  Live live(std::move(app), /*workers=*/1);
  const std::string behind = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked";

  struct Case {
    std::string head;  // request line and fields; the blank line follows
    std::string body;
    const char* first;  // the status line of the first answer
    int answers;
  };
  const Case cases[] = {
      // Codings that do not end in chunked leave the body's end unsaid.
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked", "", "HTTP/1.1 400", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", "", "HTTP/1.1 400", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity", "", "HTTP/1.1 400", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity", "", "HTTP/1.1 400", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;ext=1", "", "HTTP/1.1 400", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ", "", "HTTP/1.1 400", 1},
      // Both framings: each reader could take another one.
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3", "abc", "HTTP/1.1 400", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked", "abc", "HTTP/1.1 400", 1},
      // HTTP/1.0 knows no transfer coding.
      {"POST /x HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked", "0\r\n\r\n", "HTTP/1.1 400", 1},
      // Chunked last, but after codings nobody here decodes.
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked", "0\r\n\r\n",
       "HTTP/1.1 501", 1},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked", "0\r\n\r\n", "HTTP/1.1 501", 1},
      // Targets in no form this server takes.
      {"GET @evil.example/x HTTP/1.1\r\nHost: x", "", "HTTP/1.1 400", 1},
      {"GET * HTTP/1.1\r\nHost: x", "", "HTTP/1.1 400", 1},
      {"GET http:/x HTTP/1.1\r\nHost: x", "", "HTTP/1.1 400", 1},
      {"GET http://u@h.example/hello HTTP/1.1\r\nHost: x", "", "HTTP/1.1 400", 1},
      {"GET ftp://h.example/hello HTTP/1.1\r\nHost: x", "", "HTTP/1.1 400", 1},
      {"CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443", "", "HTTP/1.1 400", 1},
      {"GET /hello#top HTTP/1.1\r\nHost: x", "", "HTTP/1.1 400", 1},
      // Chunk lines and trailer sections outside the grammar: a reader in front could end a line
      // or a quoted string elsewhere and so read another body.
      {chunked, "5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, std::string("5;a=\"x\0y\"\r\nhello\r\n0\r\n\r\n", 23), "HTTP/1.1 400", 1},
      {chunked, "5;a=\"\x01\x7f\x1b\"\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5;a=\"x\ry\"\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5;a=\"x\\\x01\"\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},  // a quoted control
      {chunked, "5;a=\"x\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},                 // unterminated
      {chunked, "5;a=x y\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5;a=\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5;=x\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5;\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5 \r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0x5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "5\r\nhello0\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0;a=\"\x7f\"\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0\r\nX-T: a\nY: b\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0\r\nX-T: a\r\n b\r\n\r\n", "HTTP/1.1 400", 1},  // an obsolete fold
      {chunked, "0\r\nX-T: a\x01\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0\r\nX-T : a\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0\r\nX-T\r\n\r\n", "HTTP/1.1 400", 1},
      {chunked, "0\r\nX-T: " + std::string(40 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 400", 1},
      // Accepted: the request is answered and so is the one behind it.
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200", 2},
      {chunked, "5 ; a = \"q\\\"uo\\\\ted\x80\t \" ;b;c=tok\r\nhello\r\n000;d\r\nX-T: a\x80 b\t\r\nY:\r\n\r\n",
       "HTTP/1.1 200", 2},
      {chunked, "00A;a=\"\\\x80\"\r\n0123456789\r\n0\r\n\r\n", "HTTP/1.1 200", 2},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,Chunked", "0\r\n\r\n", "HTTP/1.1 200", 2},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3", "abc", "HTTP/1.1 200", 2},
      {"GET http://h.example/hello HTTP/1.1\r\nHost: x", "", "HTTP/1.1 200", 2},
      {"OPTIONS * HTTP/1.1\r\nHost: x", "", "HTTP/1.1 404", 2},
  };
  for (const auto& c : cases) {
    Client cl(live.port());
    cl.send(c.head + "\r\n\r\n" + c.body + behind);
    const std::string got = cl.read_to_close();
    EXPECT_EQ(got.substr(0, 12), c.first) << c.head;
    int answers = 0;
    for (std::size_t at = got.find("HTTP/1."); at != std::string::npos; at = got.find("HTTP/1.", at + 1)) ++answers;
    EXPECT_EQ(answers, c.answers) << c.head << "\n" << got;
    if (c.answers == 1) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.head;
    }
  }
  Client after(live.port());
  EXPECT_EQ(after.get("/hello").body(), "hi");
}

// The request takes its host and what it routes on from the head as it was checked: the Host
// field's host for an origin-form target, the authority of an absolute-form one, whose path and
// query are what it routes on and what the route sees as its target.
TEST(WebServer, HostAndTargetComeFromTheCheckedHead) {
  App app(local_settings());
  app.mount("/", {{.name = "where", .uri = "/where", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     const auto host = req.host();
                     co_return Response::text((host ? host->to_string() : "-") + " " + std::string(req.target()));
                   }}});
  Live live(std::move(app), /*workers=*/1);
  const std::pair<const char*, const char*> cases[] = {
      {"GET /where?q=1 HTTP/1.1\r\nHost: h.example:81", "h.example:81 /where?q=1"},
      {"GET http://a.example:8080/where?q=1 HTTP/1.1\r\nHost: h.example", "a.example:8080 /where?q=1"},
      {"GET HTTPS://a.example/where HTTP/1.1\r\nHost: h.example", "a.example /where"},
      {"GET /where HTTP/1.0", "- /where"},
  };
  for (const auto& [head, seen] : cases) {
    Client cl(live.port());
    cl.send(std::string(head) + "\r\nConnection: close\r\n\r\n");
    const std::string got = cl.read_to_close();
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), seen) << head;
  }
}

// A chunked request's trailer section is read and dropped: a field only there (where nothing in
// front that reads the head looks) never counts, so each request below, followed by another on
// its connection, is answered as if it had no trailer. The route reports what it reads of the
// request, or takes a WebSocket upgrade.
TEST(WebServer, NoFieldComesFromATrailer) {
  Settings s = local_settings();
  s.proxy_proto_header = "X-Forwarded-Proto";
  App app(s);
  app.mount("/", {{.name = "report", .uri = "/report", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     if (req.websocket())
                       co_return Response::websocket([](WsStream&, ShutdownHandle) -> Task<void> { co_return; });
                     std::string out;
                     req.for_each_header([&](std::string_view n, std::string_view v) {
                       out.append(n).append(": ").append(v).append("\n");
                     });
                     const auto& jar = req.cookies();
                     auto form = req.form();
                     out += "body " + std::string(req.body()) + "\ncookies " + jar.get("session").value_or("-") + " " +
                            jar.get("X-TOVEK-CLIENT").value_or("-") + "\nform " +
                            (form ? std::string(form->first("a").value_or("-")) : std::to_string(form.status().code)) +
                            "\nhost " + (req.host() ? req.host()->name : "-") + "\nclient " + req.client_ip() +
                            (req.is_secure() ? " secure" : " plain") + "\nlanguages";
                     for (const auto& l : req.accept_languages()) out += " " + l;
                     co_return Response::text(out);
                   }}});
  Live live(std::move(app), /*workers=*/1);
  const std::string upgrade_fields[] = {"Connection: Upgrade", "Upgrade: websocket",
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
  struct Case {
    std::string trailer;  // field lines, each with its CRLF
    std::string head{};   // fields in the head beside Host and Transfer-Encoding, each with its CRLF
  };
  std::vector<Case> cases = {
      {"Cookie: session=S; X-TOVEK-CLIENT=mobile\r\n"},
      {"Content-Type: application/x-www-form-urlencoded\r\n"},
      {"Content-Length: 3\r\n"},
      {"Transfer-Encoding: chunked\r\n"},
      {"Host: other.example\r\n"},
      {"Connection: close\r\n"},
      {"X-Real-IP: 203.0.113.9\r\n"},
      {"X-Forwarded-Proto: https\r\n"},
      {"Accept-Encoding: gzip\r\n"},
      {"Accept-Language: fr-CA\r\n"},
      {"Authorization: Basic dTpw\r\n"},
      {"Cookie: a=1\r\nAccept-Language: de\r\n", "Cookie: session=S\r\nAccept-Language: fr\r\n"},
  };
  // The upgrade's fields all in the trailer, then each alone there with the others in the head.
  std::string all;
  for (const auto& f : upgrade_fields) all += f + "\r\n";
  cases.push_back({all});
  for (const auto& f : upgrade_fields) {
    Case c{f + "\r\n", ""};
    for (const auto& g : upgrade_fields)
      if (&g != &f) c.head += g + "\r\n";
    cases.push_back(c);
  }
  const std::string behind = "GET /report HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  auto answer = [&](const Case& c, const std::string& trailer) {
    Client cl(live.port());
    cl.send("GET /report HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n" + c.head + "\r\n3\r\na=1\r\n0\r\n" +
            trailer + "\r\n" + behind);
    return mask_date(cl.read_to_close());
  };
  for (const auto& c : cases) {
    const std::string without = answer(c, "");
    EXPECT_EQ(without.substr(0, 12), "HTTP/1.1 200") << c.trailer;
    EXPECT_EQ(answer(c, c.trailer), without) << c.head << c.trailer;
  }
}

TEST(WebServer, ExpectContinueBodiesAndLimits) {
  App app(local_settings());
  app.mount("/", {{.name = "form", .method = Method::Post, .uri = "/form", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     WEB_TRY(fields, req.form());
                     co_return Response::text(std::string(fields.first("a").value_or("-")));
                   }}});
  Live live(std::move(app));
  {
    Client c(live.port());
    c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string interim(25, '\0');
    asio::read(c.sock, asio::buffer(interim));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("a=1+2");
    http::response<http::string_body> r;
    http::read(c.sock, c.buf, r);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "1 2");
  }
  {
    // Over every body limit: no 100 Continue, the form guard answers 413, the connection closes.
    Client c(live.port());
    c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 3000000\r\nExpect: 100-continue\r\n\r\n");
    std::string got = c.read_to_close();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413");
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
  {
    // The same without Expect: the client sends its body while the answer comes; the body is
    // dropped after the answer, so that the client reads the 413 instead of a reset.
    Client c(live.port());
    c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 3000000\r\n\r\n");
    std::thread sender([fd = c.sock.native_handle()] {
      std::string chunk(60000, 'a');
      for (int i = 0; i < 50; ++i)
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    });
    std::string got = c.read_to_close();
    sender.join();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413");
  }
  {
    Client c(live.port());
    auto r = c.get("/form", http::verb::post, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.result_int(), 415);
  }
}

// A chunked body that is only its last chunk, arriving in pieces ("0\r\n", "\r", "\n") as a slow
// network may deliver it: the parser resumes the last chunk with four bytes, which Beast 1.81's
// assertion does not allow although its code handles them (builds with assertions stopped here).
TEST(WebServer, AnEmptyChunkedBodyMayArriveInPieces) {
  App app(local_settings());
  app.mount("/", {{.name = "post", .method = Method::Post, .uri = "/p", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     co_return Response::text("[" + std::string(req.body()) + "]");
                   }}});
  Live live(std::move(app));
  Client c(live.port());
  c.sock.set_option(tcp::no_delay(true));
  c.send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  for (std::string_view piece : {"\r", "\n"}) {
    std::this_thread::sleep_for(50ms);
    c.send(piece);
  }
  http::response<http::string_body> r;
  http::read(c.sock, c.buf, r);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "[]");
}

TEST(WebServer, FileBodiesAreStreamed) {
  tovek::test::TempDir dir;
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  auto path = dir.write("big.bin", content);
  auto small = dir.write("small.txt", "held in memory");
  App app(local_settings());
  app.mount("/", {{.name = "file", .uri = "/f", .handler = [path](Request&) -> Task<Outcome<Response>> {
                     auto f = File::open(path);
                     if (!f) co_return error(404);
                     co_return Response::file(std::move(*f));
                   }},
                  {.name = "held", .uri = "/h", .handler = [small](Request&) -> Task<Outcome<Response>> {
                     auto f = File::open(small);
                     auto whole = f ? f->read_whole() : std::nullopt;
                     if (!whole) co_return error(404);
                     co_return Response::file(std::move(*whole));
                   }},
                  {.name = "stream", .uri = "/s", .handler = [](Request&) -> Task<Outcome<Response>> {
                     auto n = std::make_shared<int>(0);
                     co_return Response::stream(200, [n]() -> Task<Expected<std::optional<std::string>, Error>> {
                       if (*n == 3) co_return std::optional<std::string>{};
                       co_return std::optional<std::string>("piece" + std::to_string((*n)++) + ";");
                     });
                   }}});
  Live live(std::move(app));
  Client c(live.port());
  auto r = c.get("/f");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), content);
  EXPECT_EQ(r.count(http::field::content_type), 0u);
  auto h = c.get("/h");
  EXPECT_EQ(h.body(), "held in memory");
  EXPECT_EQ(h[http::field::content_length], "14");
  auto s = c.get("/s");
  EXPECT_EQ(s.body(), "piece0;piece1;piece2;");
  EXPECT_TRUE(s.chunked());
  EXPECT_EQ(File::open(dir.path()).has_value(), false);  // a directory is no file body
}

TEST(WebServer, GracefulShutdownLetsInFlightRequestsFinish) {
  std::atomic<bool> entered{false};
  App app(local_settings());
  app.mount("/", {{.name = "slow", .uri = "/slow", .handler = [&](Request&) -> Task<Outcome<Response>> {
                     entered = true;
                     co_await sleep_for(1000ms);
                     co_return Response::text("finished");
                   }},
                  {.name = "quick", .uri = "/quick", .handler = text("quick")}});
  Live live(std::move(app));
  Client idle(live.port());
  EXPECT_EQ(idle.get("/quick").body(), "quick");

  auto slow = std::async(std::launch::async, [&] {
    Client c(live.port());
    return c.get("/slow");
  });
  while (!entered) std::this_thread::sleep_for(5ms);

  auto idle_closed = std::async(std::launch::async, [&] {
    auto start = Clock::now();
    idle.read_to_close();
    return Clock::now() - start;
  });
  auto took = live.stop();
  auto r = slow.get();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "finished");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_LT(idle_closed.get(), 500ms);  // the idle keep-alive connection went at once
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 6s);
  // Nothing listens any more.
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), live.port()}, ec);
  EXPECT_TRUE(ec);
}

// An application whose one route, /stuck, outlives short shutdown periods; `entered` is set once
// a request has reached it.
App stuck_app(Settings s, std::atomic<bool>& entered) {
  s.shutdown.grace = 300ms;
  s.shutdown.mercy = 300ms;
  App app(s);
  app.mount("/", {{.name = "stuck", .uri = "/stuck", .handler = [&entered](Request&) -> Task<Outcome<Response>> {
                     entered = true;
                     co_await sleep_for(20s);
                     co_return Response::text("too late");
                   }}});
  return app;
}

TEST(WebServer, ShutdownCancelsWhatOutlivesGraceAndMercy) {
  std::atomic<bool> entered{false};
  Live live(stuck_app(local_settings(), entered));
  Client c(live.port());
  c.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto took = live.stop();
  EXPECT_EQ(c.read_to_close(), "");
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 250ms);
}

// Each worker accepts on its own descriptor of the one listening socket: connections are served
// whichever worker takes them, a connection stays on the worker it was given, and once the
// shutdown is over no descriptor is left that would let a new connection in.
TEST(WebServer, EveryWorkerAcceptsAndTheShutdownClosesThemAll) {
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threads;  // per connection
  App app(local_settings());
  Handler where = [&](Request& req) -> Task<Outcome<Response>> {
    std::lock_guard lock(mutex);
    threads[**req.query_value("c")].insert(std::this_thread::get_id());
    co_return Response::text("ok");
  };
  app.mount("/", {{.name = "where", .uri = "/", .handler = where}});
  Live live(std::move(app), 3, true);
  ASSERT_NE(live.port(), 0);
  for (int i = 0; i < 30; ++i) {
    Client c(live.port());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.get("/?c=" + std::to_string(i)).body(), "ok");
  }
  ASSERT_EQ(threads.size(), 30u);
  for (const auto& [connection, seen] : threads) EXPECT_EQ(seen.size(), 1u) << "connection " << connection;

  const std::uint16_t port = live.port();
  live.stop();
  asio::io_context io;
  tcp::socket late(io);
  beast::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// Connections held open at once are spread evenly over the workers, whichever worker takes each:
// a pool a client opens in one burst, or a few relay sessions that each keep a worker busy, must
// not crowd on the first to wake. Every connection stays open, so the counts end equal.
TEST(WebServer, ConnectionsHeldAtOnceAreSpreadOverTheWorkers) {
  struct Case {
    unsigned workers;
    int connections;
  };
  for (const Case c : {Case{2, 4}, Case{3, 30}}) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections on " + std::to_string(c.workers) + " workers");
    std::mutex mutex;
    std::map<std::thread::id, int> served;  // connections per worker thread
    App app(local_settings());
    Handler where = [&](Request&) -> Task<Outcome<Response>> {
      std::lock_guard lock(mutex);
      ++served[std::this_thread::get_id()];
      co_return Response::text("ok");
    };
    app.mount("/", {{.name = "where", .uri = "/", .handler = where}});
    Live live(std::move(app), c.workers, true);
    ASSERT_NE(live.port(), 0);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < c.connections; ++i) held.push_back(std::make_unique<Client>(live.port()));
    for (auto& client : held) EXPECT_EQ(client->get("/").body(), "ok");
    std::lock_guard lock(mutex);
    ASSERT_EQ(served.size(), c.workers);
    for (const auto& [thread, count] : served) EXPECT_EQ(count, c.connections / static_cast<int>(c.workers));
  }
}

// A connection the listener takes is non-blocking and close-on-exec from the accept itself and
// has TCP_NODELAY from its listening socket, with no call of its own for any of them; Asio knows
// that it is non-blocking. Every socket of a group listens on the one port, a port of 0 included,
// and a wait ends when its socket closes.
TEST(WebListening, ATakenConnectionIsNonBlockingCloseOnExecAndUndelayed) {
  asio::io_context io;
  // Runs `io` until `done`: a context that ran out of work stops, and must be restarted.
  auto run_until = [&io](auto done) {
    io.restart();
    while (!done()) io.run_one();
  };
  const std::vector<asio::any_io_executor> executors(3, asio::any_io_executor(io.get_executor()));
  auto group = listen_on(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), executors);
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_EQ(group->size(), 3u);
  const std::uint16_t port = group->front()->local_endpoint().port();
  ASSERT_NE(port, 0);
  for (auto& s : *group) EXPECT_EQ(s->local_endpoint().port(), port);

  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  std::optional<std::tuple<beast::error_code, int, tcp::endpoint>> taken;
  group->back()->async_take([&](beast::error_code ec, int fd, tcp::endpoint from) { taken.emplace(ec, fd, from); });
  run_until([&] { return taken.has_value(); });
  auto [ec, fd, from] = *taken;
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(from, client.local_endpoint());
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_EQ(nodelay, 1);

  tcp::socket socket = adopt_connection(io.get_executor(), tcp::v4(), fd, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(socket.non_blocking());  // else the read below would block
  char byte;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  asio::write(client, asio::buffer("x", 1));
  std::optional<beast::error_code> read;
  socket.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t) { read = e; });
  run_until([&] { return read.has_value(); });
  EXPECT_FALSE(*read);
  EXPECT_EQ(byte, 'x');

  std::optional<beast::error_code> ended;
  group->front()->async_take([&](beast::error_code e, int other, tcp::endpoint) {
    ended = e;
    if (other >= 0) ::close(other);
  });
  io.restart();
  io.poll();
  EXPECT_FALSE(ended) << "nothing was there to take";
  group->front()->close();
  run_until([&] { return ended.has_value(); });
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

TEST(WebServer, BindFailureIsLaunchsErrorAndLeavesTheOtherListener) {
  App first(local_settings());
  first.mount("/", {{.name = "a", .uri = "/", .handler = text("first")}});
  Live live(std::move(first));
  Settings s = local_settings();
  s.port = live.port();
  App second(s);
  auto server = rt::block_on(live.runtime(), std::move(second).prepare());
  ASSERT_TRUE(server);
  auto r = rt::block_on(live.runtime(), server->launch());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot listen on 127.0.0.1:" + std::to_string(live.port())), std::string::npos);
  Client c(live.port());
  EXPECT_EQ(c.get("/").body(), "first");

  Settings bad = local_settings();
  bad.address = "localhost";  // a name, not an IP literal
  auto named = rt::block_on(live.runtime(), App(bad).prepare());
  ASSERT_TRUE(named);
  EXPECT_FALSE(rt::block_on(live.runtime(), named->launch()));
}

// ---- TLS -----------------------------------------------------------------------------------------

struct Pem {
  std::string cert, key;
};

Pem self_signed(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  Pem p{to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
        to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

const std::vector<std::string> kSuites = {
    "TLS_CHACHA20_POLY1305_SHA256",          "TLS_AES_256_GCM_SHA384",
    "TLS_AES_128_GCM_SHA256",                "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
};

struct TlsClient {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> s;
  beast::flat_buffer buf;
  TlsClient(std::uint16_t port, const char* tls13 = nullptr, const char* tls12 = nullptr, bool only12 = false) {
    ctx.set_verify_mode(asio::ssl::verify_none);
    if (tls13) SSL_CTX_set_ciphersuites(ctx.native_handle(), tls13);
    if (tls12) SSL_CTX_set_cipher_list(ctx.native_handle(), tls12);
    if (only12) SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    s.emplace(io, ctx);
    s->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  beast::error_code handshake() {
    beast::error_code ec;
    s->handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }
  std::string peer_cn() {
    X509* cert = SSL_get1_peer_certificate(s->native_handle());
    if (!cert) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  http::response<http::string_body> response(const std::string& target, bool close = false) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    if (close) req.set(http::field::connection, "close");
    http::write(*s, req);
    http::response<http::string_body> res;
    http::read(*s, buf, res);
    return res;
  }
  std::string get(const std::string& target) { return response(target).body(); }
};

TEST(WebTls, ContextIsPickedForEachConnection) {
  Pem a = self_signed("cert-a"), b = self_signed("cert-b"), start = self_signed("cert-start");
  auto ctx_a = TlsContext::from_pem(a.cert, a.key, kSuites);
  auto ctx_b = TlsContext::from_pem(b.cert, b.key, kSuites);
  ASSERT_TRUE(ctx_a && ctx_b);

  Settings s = local_settings();
  s.tls = TlsSettings{start.cert, start.key, kSuites, true};
  App app(s);
  std::mutex m;
  std::optional<TlsContext> current;  // none: the start context
  std::atomic<int> picks{0};
  app.set_tls_selector([&]() -> Task<std::optional<TlsContext>> {
    ++picks;
    std::lock_guard l(m);
    co_return current;
  });
  app.mount("/", {{.name = "hello", .uri = "/", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     co_return Response::text(req.is_tls() && req.is_secure() ? "tls" : "plain");
                   }}});
  Live live(std::move(app));

  TlsClient first(live.port());
  ASSERT_FALSE(first.handshake());
  EXPECT_EQ(first.peer_cn(), "cert-start");
  {
    std::lock_guard l(m);
    current = *ctx_a;
  }
  TlsClient second(live.port());
  ASSERT_FALSE(second.handshake());
  EXPECT_EQ(second.peer_cn(), "cert-a");
  {
    std::lock_guard l(m);
    current = *ctx_b;
    ctx_a = make_unexpected(Error("dropped"));  // only the connection holds context A now
  }
  TlsClient third(live.port());
  ASSERT_FALSE(third.handshake());
  EXPECT_EQ(third.peer_cn(), "cert-b");
  EXPECT_EQ(second.get("/"), "tls");  // the connection that started with A goes on
  // From launch on, answers over TLS carry Strict-Transport-Security.
  EXPECT_EQ(third.response("/")["Strict-Transport-Security"], "max-age=31536000");
  EXPECT_EQ(first.get("/"), "tls");
  EXPECT_EQ(picks.load(), 3);
}

TEST(WebTls, OnlyTheListedSuitesAndTls12Minimum) {
  Pem p = self_signed("suites");
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, {"TLS_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}, true};
  App app(s);
  app.mount("/", {{.name = "hello", .uri = "/", .handler = text("ok")}});
  Live live(std::move(app));

  TlsClient listed13(live.port(), "TLS_AES_128_GCM_SHA256");
  EXPECT_FALSE(listed13.handshake());
  EXPECT_EQ(listed13.get("/"), "ok");
  TlsClient unlisted13(live.port(), "TLS_AES_256_GCM_SHA384");
  EXPECT_TRUE(unlisted13.handshake());
  TlsClient listed12(live.port(), nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256", true);
  EXPECT_FALSE(listed12.handshake());
  TlsClient unlisted12(live.port(), nullptr, "ECDHE-ECDSA-AES256-GCM-SHA384", true);
  EXPECT_TRUE(unlisted12.handshake());

  // Bad material is the error of building the context, and of launch.
  EXPECT_FALSE(TlsContext::from_pem("not pem", p.key, kSuites));
  EXPECT_FALSE(TlsContext::from_pem(p.cert, self_signed("other").key, kSuites));
  EXPECT_FALSE(TlsContext::from_pem(p.cert, p.key, {"TLS_NO_SUCH_SUITE"}));
  Settings broken = local_settings();
  broken.tls = TlsSettings{"junk", "junk", kSuites, true};
  auto server = rt::block_on(live.runtime(), App(broken).prepare());
  ASSERT_TRUE(server);
  auto r = rt::block_on(live.runtime(), server->launch());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().report().find("no certificate"), std::string::npos);
}

// A TLS listener with a certificate of its own for `cn`, answering "ok" at "/".
App tls_ok(const std::string& cn) {
  Pem p = self_signed(cn);
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, kSuites, true};
  App app(s);
  app.mount("/", {{.name = "hello", .uri = "/", .handler = text("ok")}});
  return app;
}

// A session resumes however the connection before ended: the server closing after an answer to
// "Connection: close" (with its close_notify), or the client closing a keep-alive connection. The
// session each resumption hands back resumes in turn.
TEST(WebTls, SessionsResumeAfterEitherSideCloses) {
  Live live(tls_ok("resume"));

  for (bool only12 : {false, true}) {
    SSL_SESSION* last = nullptr;
    for (int i = 0; i < 6; ++i) {
      const bool server_closes = i % 2 == 0;
      TlsClient c(live.port(), nullptr, nullptr, only12);
      // As browsers do: a TLS 1.3 ticket is used once, so each resumption needs a fresh one.
      SSL_CTX_set_session_cache_mode(c.ctx.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      if (last) SSL_set_session(c.s->native_handle(), last);
      ASSERT_FALSE(c.handshake());
      EXPECT_EQ(SSL_session_reused(c.s->native_handle()) == 1, last != nullptr) << "TLS 1.2 only: " << only12 << ", " << i;
      EXPECT_EQ(c.response("/", server_closes).body(), "ok");
      beast::error_code ec;
      if (server_closes) {
        char byte;
        c.s->read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << "the server closes with close_notify: " << ec.message();
      }
      c.s->shutdown(ec);
      if (last) SSL_SESSION_free(last);
      last = SSL_get1_session(c.s->native_handle());
    }
    SSL_SESSION_free(last);
  }
}

// A TLS client over a plain socket that decides when its records leave, so that a request can go
// out in one send with the client's Finished, as browsers send it. Every wait for the server is
// bounded: what never comes fails the test instead of holding it.
struct RecordClient {
  int fd = -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  int tickets = 0;  // the server's tickets read so far

  RecordClient(std::uint16_t port, bool only12, SSL_SESSION* resume, const char* tls13 = nullptr) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (only12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (tls13) {  // these TLS 1.3 suites alone
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx, tls13);
    }
    // Each ticket the server sends is counted as it comes: the session's address cannot tell,
    // since the session a second ticket makes may take the place the first one's freed.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* s, SSL_SESSION*) {
      ++static_cast<RecordClient*>(SSL_get_app_data(s))->tickets;
      return 0;
    });
    ssl = SSL_new(ctx);
    SSL_set_app_data(ssl, this);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    if (resume) SSL_set_session(ssl, resume);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RecordClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  // Sends everything the client has made so far in one call.
  void send_out() {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    if (n > 0) {
      EXPECT_EQ(::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL), n);
    }
    (void)BIO_reset(out);
  }
  // What the server sent next, for the client to read; false once it closed (or after 10 s).
  bool receive() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in, buf, static_cast<int>(n));
    return true;
  }
  // The handshake, with `request` behind the client's Finished in the same send (a TLS 1.2
  // client's own Finished comes last only when it resumes).
  bool handshake(const std::string& request) {
    for (;;) {
      const int r = SSL_do_handshake(ssl);
      if (r == 1) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
      send_out();
      if (!receive()) return false;
    }
    if (!request.empty()) write(request);
    send_out();
    return true;
  }
  void write(const std::string& text) {
    EXPECT_EQ(SSL_write(ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  }
  // Reads until a ticket of this connection came.
  bool ticket() {
    const int before = tickets;
    char byte;
    for (;;) {
      const int n = SSL_read(ssl, &byte, 1);
      if (tickets != before) return SSL_SESSION_has_ticket(SSL_get0_session(ssl)) == 1;
      if (n > 0 || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }
  // The answer to a "Connection: close" request: everything until the server's close_notify
  // (closed() then tells whether it came) or the transport's end.
  std::string answer() {
    std::string got;
    char buf[4096];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !receive()) {
        return got;
      }
    }
  }
  bool closed() const { return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0; }
};

// An answer without its Date field, which changes by the second.
std::string dateless(std::string answer) {
  if (const std::size_t at = answer.find("\r\nDate: "); at != std::string::npos)
    answer.erase(at, answer.find("\r\n", at + 2) - at);
  return answer;
}

// What the handshake sends last goes out however the client goes on: in front of the answer to a
// request that came with the client's Finished, before the server waits for the rest of one that
// came in part, or at once to a client that waits for it (a TLS 1.3 client for its tickets, a TLS
// 1.2 client for the server's Finished). Every answer is the same bytes and ends with the server's
// close_notify; each session resumes.
TEST(WebTls, TheHandshakesLastRecordsReachEveryClient) {
  Live live(tls_ok("last"));
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kAll = std::string::npos;

  struct Case {
    const char* name;
    bool only12;
    std::size_t with_finished;  // bytes of the request that go out with the client's Finished
  } cases[] = {
      {"TLS 1.3, the request with the Finished", false, kAll},
      {"TLS 1.3, the request line with the Finished, the rest after the tickets", false, 16},
      {"TLS 1.3, the client waits for its tickets", false, 0},
      {"TLS 1.2, the request with the Finished once resumed", true, kAll},
      {"TLS 1.2, the client waits for the server's Finished", true, 0},
  };
  std::string first;
  for (const Case& c : cases) {
    SSL_SESSION* last = nullptr;
    for (int i = 0; i < 2; ++i) {
      RecordClient client(live.port(), c.only12, last);
      const std::string with = request.substr(0, c.with_finished);
      ASSERT_TRUE(client.handshake(with)) << c.name;
      EXPECT_EQ(SSL_session_reused(client.ssl) == 1, last != nullptr) << c.name << ", " << i;
      if (with.size() < request.size()) {
        if (!c.only12) {
          EXPECT_TRUE(client.ticket()) << c.name << ", " << i;
        }
        client.write(request.substr(with.size()));
        client.send_out();
      }
      const std::string answer = dateless(client.answer());
      EXPECT_TRUE(client.closed()) << c.name << ", " << i;
      if (first.empty()) {
        first = answer;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nok")) << answer;
      }
      EXPECT_EQ(answer, first) << c.name << ", " << i;
      SSL_shutdown(client.ssl);
      client.send_out();
      if (last) SSL_SESSION_free(last);
      last = SSL_get1_session(client.ssl);
    }
    SSL_SESSION_free(last);
  }
}

// A handshake the server refuses still tells the client why: the alert made while the handshake's
// records are held goes out before the connection ends.
TEST(WebTls, ARefusedHandshakeSendsItsAlert) {
  Live live(tls_ok("refused"));
  RecordClient client(live.port(), false, nullptr, "TLS_AES_128_CCM_SHA256");
  ERR_clear_error();
  EXPECT_FALSE(client.handshake(""));
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE);
  ERR_clear_error();
}

// An OpenSSL error that a handler leaves on its thread's queue is not the connection's: a read
// that next waits for the peer (the head in two parts) does not take it for its own, and the
// connection serves on.
TEST(WebTls, AnErrorLeftOnTheThreadsQueueFailsNoConnection) {
  Pem p = self_signed("queue");
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, kSuites, true};
  App app(s);
  app.mount("/", {{.name = "stale", .uri = "/", .handler = [](Request&) -> Task<Outcome<Response>> {
                     ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
                     co_return Response::text("ok");
                   }}});
  Live live(std::move(app));
  TlsClient c(live.port());
  ASSERT_FALSE(c.handshake());
  EXPECT_EQ(c.get("/"), "ok");
  for (const char* part : {"GET / HTTP/1.1\r\nHost: localhost\r\n", "\r\n"}) {
    asio::write(*c.s, asio::buffer(std::string_view(part)));
    std::this_thread::sleep_for(100ms);  // the server reads the first part alone
  }
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(*c.s, c.buf, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "ok");
}

// A TLS connection between requests: served again after a pause, closed after its keep-alive
// time-out (or, before its first request, the header time-out), and closed at once by the
// shutdown. Whichever time-out ends a connection, in the middle of a head or a body too, it ends
// with the server's close_notify: the client reads eof (its SSL_read's SSL_ERROR_ZERO_RETURN), not
// the bare end of the transport (stream_truncated). With per-worker contexts, so that each
// connection's count is given back as it ends.
TEST(WebTls, IdleConnectionsWakeTimeOutAndShutDown) {
  Pem p = self_signed("idle");
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, kSuites, true};
  s.limits.header_timeout = 400ms;
  s.limits.keep_alive = 300ms;
  s.limits.body_timeout = 500ms;
  App app(s);
  app.mount("/", {{.name = "hello", .uri = "/", .handler = text("hi")}});
  Live live(std::move(app), 2, true);
  // Reads until the server ends the connection: the error it ended with.
  auto end_of = [](TlsClient& c) {
    char byte;
    beast::error_code ec;
    c.s->read_some(asio::buffer(&byte, 1), ec);
    return ec;
  };

  struct Case {
    const char* what;
    bool served;            // one request answered, and another after a pause
    std::string_view sent;  // then these bytes, and nothing more
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"parked before its first request", false, "", 400ms},
      {"parked after its requests", true, "", 300ms},
      {"in the middle of a head", true, "GET / HTTP/1.1\r\nHost: x\r\n", 400ms},
      {"in the middle of a body", true, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 500ms},
  };
  std::vector<std::unique_ptr<TlsClient>> clients;
  std::vector<Clock::time_point> since;
  for (const Case& c : cases) {
    auto& client = clients.emplace_back(std::make_unique<TlsClient>(live.port()));
    ASSERT_FALSE(client->handshake()) << c.what;
    if (c.served) {
      EXPECT_EQ(client->get("/"), "hi") << c.what;
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(client->get("/"), "hi") << c.what;
    }
    if (!c.sent.empty()) asio::write(*client->s, asio::buffer(c.sent.data(), c.sent.size()));
    since.push_back(Clock::now());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(end_of(*clients[i]), asio::error::eof) << cases[i].what;
    const auto took = Clock::now() - since[i];
    EXPECT_GE(took, cases[i].timeout - 50ms) << cases[i].what;  // counted from a little after the server began
    EXPECT_LT(took, 3s) << cases[i].what;
  }

  // The shutdown ends an idle connection at once, with its close_notify.
  TlsClient held(live.port());
  ASSERT_FALSE(held.handshake());
  EXPECT_EQ(held.get("/"), "hi");
  EXPECT_EQ(held.get("/"), "hi");
  auto ended = std::async(std::launch::async, [&] {
    const beast::error_code ec = end_of(held);
    beast::error_code ignored;
    held.s->shutdown(ignored);
    return ec;
  });
  EXPECT_LT(live.stop(), 500ms);
  EXPECT_EQ(ended.get(), asio::error::eof);
}

// Requests written in one burst after a first one: the connection reads a whole request's worth
// at a time and goes back to waiting between them while the socket still holds the rest of the
// burst, which it must find there rather than wait for bytes that already came. Each request is
// 1 KiB, so that the first read (4 KiB) ends on a request's end.
TEST(WebServer, RequestsSentInOneBurstAreAllAnswered) {
  Pem p = self_signed("burst");
  Settings plain = local_settings(), tls = local_settings();
  tls.tls = TlsSettings{p.cert, p.key, kSuites, true};
  auto request = [](int i) {
    std::string r = "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    r.append(1024 - r.size() - 4, 'p');
    return r + "\r\n\r\n";
  };
  constexpr int kBurst = 12;
  std::string burst;
  for (int i = 1; i <= kBurst; ++i) burst += request(i);
  for (const Settings& s : {plain, tls}) {
    const char* what = s.tls ? "TLS" : "plain";
    App app(s);
    app.mount("/", {{.name = "n", .uri = "/n/<i>", .handler = [](Request& req) -> Task<Outcome<Response>> {
                       co_return Response::text(*req.param("i"));
                     }}});
    Live live(std::move(app), 2, true);
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    tcp::socket& sock = stream.next_layer();
    sock.connect({asio::ip::make_address("127.0.0.1"), live.port()});
    // A connection left waiting shows as a read that times out, not as a test that hangs.
    const timeval limit{5, 0};
    ASSERT_EQ(setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    if (s.tls) stream.handshake(asio::ssl::stream_base::client);
    beast::flat_buffer buf;
    auto exchange = [&](const std::string& bytes, int first, int count) {
      if (s.tls)
        asio::write(stream, asio::buffer(bytes));
      else
        asio::write(sock, asio::buffer(bytes));
      for (int i = first; i < first + count; ++i) {
        http::response<http::string_body> res;
        beast::error_code ec;
        if (s.tls)
          http::read(stream, buf, res, ec);
        else
          http::read(sock, buf, res, ec);
        ASSERT_FALSE(ec) << what << ": answer " << i << ": " << ec.message();
        EXPECT_EQ(res.body(), std::to_string(i)) << what;
      }
    };
    exchange(request(0), 0, 1);
    exchange(burst, 1, kBurst);
  }
}

// A plain and a TLS listener's settings whose header and keep-alive waits (30 s) outlast the
// tests that use them: a connection that ends sooner ended for a reason of its own.
std::array<Settings, 2> patient_plain_and_tls(const char* name) {
  Pem p = self_signed(name);
  Settings plain = local_settings();
  plain.limits.header_timeout = 30s;
  plain.limits.keep_alive = 30s;
  Settings tls = plain;
  tls.tls = TlsSettings{p.cert, p.key, kSuites, true};
  return {plain, tls};
}

// A request whose segment carries the client's FIN too: the one event that reports the request
// reports the end as well, and the read that takes the request does not see the end. The answer
// goes out and the server closes at once, not after its keep-alive time-out (30 s here): on a
// connection's first request and on a later one, alone or pipelined, plain and TLS. The client
// waits at most 2 s for each read.
TEST(WebServer, AFinThatCameWithTheRequestEndsTheConnectionAfterTheAnswer) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string first;  // answered before the last bytes go out with the FIN
    std::string last;
    std::size_t answers;
  };
  const Case cases[] = {
      {"the first request", "", get, 1},
      {"the second request", get, get, 2},
      {"two pipelined requests first", "", get + get, 2},
      {"two pipelined requests second", get, get + get, 3},
  };
  for (const Settings& s : patient_plain_and_tls("fin")) {
    const char* what = s.tls ? "TLS" : "plain";
    App app(s);
    app.mount("/", {{.name = "hello", .uri = "/", .handler = text("hi")}});
    Live live(std::move(app));
    for (const Case& c : cases) {
      const test::RawEnd end = c.first.empty() ? test::raw_exchange_with_fin(live.port(), bool(s.tls), c.last, 2s)
                                               : test::raw_exchange_with_fin(live.port(), bool(s.tls), c.first, 2s, c.last);
      EXPECT_TRUE(end.closed) << what << ", " << c.what << ": no close within 2 s of the answer";
      std::size_t answers = 0;
      for (std::size_t at = end.got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = end.got.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
      EXPECT_EQ(answers, c.answers) << what << ", " << c.what << ":\n" << end.got;
    }
  }
}

// The inode of the socket at the server's end of the loopback connection from port `client` to
// port `server` (/proc/net/tcp); 0 while there is none or the server has not accepted it.
unsigned long server_end(std::uint16_t server, std::uint16_t client) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip;
    unsigned long inode = 0;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> skip;  // state, queues, timer, retransmits, uid, timeout
    fields >> inode;
    auto port = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
    if (port(local) == server && port(remote) == client) return inode;
  }
  return 0;
}

// Whether this process holds a descriptor of the socket `inode`.
bool holds_socket(unsigned long inode) {
  const std::string name = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(entry.path(), link) == name) return true;
  }
  return false;
}

// A request with a reset right behind it (the client closes with a zero linger): the server lets
// go of the connection at once, on a connection's first request and on a later one, plain and TLS.
TEST(WebServer, AResetBehindTheRequestEndsTheConnectionAtOnce) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Settings& s : patient_plain_and_tls("reset")) {
    App app(s);
    app.mount("/", {{.name = "hello", .uri = "/", .handler = text("hi")}});
    Live live(std::move(app));
    for (bool later : {false, true}) {
      SCOPED_TRACE(std::string(s.tls ? "TLS" : "plain") + (later ? ", the second request" : ", the first request"));
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(live.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      socklen_t size = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
      unsigned long inode = 0;
      for (const auto until = Clock::now() + 5s; inode == 0 && Clock::now() < until;) {
        inode = server_end(live.port(), ntohs(a.sin_port));
        if (inode == 0) std::this_thread::yield();
      }
      ASSERT_NE(inode, 0u);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = nullptr;
      if (s.tls) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
      }
      auto put = [&](const std::string& b) {
        if (ssl) return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
      };
      if (later) {
        ASSERT_TRUE(put(get));
        std::string got;
        char buf[4096];
        while (!got.ends_with("\r\n\r\nhi")) {
          const long n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
          ASSERT_GT(n, 0) << got;
          got.append(buf, static_cast<std::size_t>(n));
        }
      }
      ASSERT_TRUE(put(get));
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      if (ssl) SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      bool held = true;
      for (const auto until = Clock::now() + 2s; held && Clock::now() < until;) {
        held = holds_socket(inode);
        if (held) std::this_thread::yield();
      }
      EXPECT_FALSE(held) << "the server still holds the connection 2 s after the reset";
    }
  }
}

// The wait for a connection's next request asks the kernel for no epoll_ctl: the descriptor stays
// registered as it is. Counted over keep-alive requests on one connection, plain and TLS.
TEST(WebServer, AKeepAliveRequestCostsNoEpollCtl) {
  Pem p = self_signed("rearm");
  Settings plain = local_settings();
  Settings tls = plain;
  tls.tls = TlsSettings{p.cert, p.key, kSuites, true};
  for (const Settings& s : {plain, tls}) {
    const char* what = s.tls ? "TLS" : "plain";
    App app(s);
    app.mount("/", {{.name = "hello", .uri = "/", .handler = text("hi")}});
    Live live(std::move(app));
    std::optional<Client> client;
    std::optional<TlsClient> tls_client;
    auto get = [&] { return client ? client->get("/").body() : tls_client->get("/"); };
    const int registered = socket_registrations.load();
    if (s.tls) {
      tls_client.emplace(live.port());
      ASSERT_FALSE(tls_client->handshake());
    } else {
      client.emplace(live.port());
    }
    ASSERT_EQ(get(), "hi") << what;
    // The count sees the server's calls: the connection's registration is one.
    ASSERT_GT(socket_registrations.load(), registered) << what;
    const int before = socket_rearms.load();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get(), "hi") << what;
    EXPECT_EQ(socket_rearms.load() - before, 0) << what << ": epoll_ctl calls on sockets over 20 requests";
  }
}

// A connection costs the reactor one epoll_ctl, its registration: the listening socket's wait is
// not re-armed for the next connection, and the connection's close takes it out of the epoll set
// without a call of its own. (Both rest on how Asio keeps a socket's state, which the build pins
// to one Boost version: a new one that changes it fails here.)
TEST(WebServer, AConnectionCostsTheReactorOnlyItsRegistration) {
  App app(local_settings());
  app.mount("/", {{.name = "hello", .uri = "/", .handler = text("hi")}});
  Live live(std::move(app), 2, true);
  ASSERT_EQ(Client(live.port()).get("/").body(), "hi");  // the listeners' own registrations are made
  const int registered = socket_registrations.load(), rearmed = socket_rearms.load(),
            removed = socket_removals.load();
  constexpr int kConnections = 10;
  for (int i = 0; i < kConnections; ++i) {
    // A socket of the system's rather than Asio's, which would register one of its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(live.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    std::string got;
    char chunk[512];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK") && got.ends_with("hi")) << got;
    // Counted once the server has let go of its end.
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
    const unsigned long inode = server_end(live.port(), ntohs(from.sin_port));
    for (auto until = Clock::now() + 30s; inode != 0 && holds_socket(inode) && Clock::now() < until;)
      std::this_thread::yield();
    EXPECT_FALSE(inode != 0 && holds_socket(inode)) << "the server kept the connection";
    ::close(fd);
  }
  EXPECT_EQ(socket_registrations.load() - registered, kConnections);
  EXPECT_EQ(socket_rearms.load() - rearmed, 0);
  EXPECT_EQ(socket_removals.load() - removed, 0);
}

// Three requests sent back to back (a body by its length, a chunked one, a GET that closes), cut
// in two at every byte and the second part sent a moment later: whatever the first read leaves in
// the buffer (part of a head, a head and part of a body, a whole request and part of the next) is
// parsed before the next read, and the answers are those of the requests sent at once.
TEST(WebServer, PipelinedRequestsCutAtAnyByteGetTheSameAnswers) {
  App app(local_settings());
  app.mount("/", {{.name = "post", .method = Method::Post, .uri = "/p", .handler = [](Request& req) -> Task<Outcome<Response>> {
                     co_return Response::text("[" + std::string(req.body()) + "]");
                   }},
                  {.name = "t", .uri = "/t", .handler = text("t")}});
  Live live(std::move(app));
  const std::string requests =
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n1\r\nz\r\n0\r\n\r\n"
      "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Client whole(live.port());
  whole.send(requests);
  const std::string want = mask_date(whole.read_to_close());
  ASSERT_NE(want.find("[abc]HTTP/1.1 200 OK"), std::string::npos) << want;
  ASSERT_NE(want.find("[xyz]HTTP/1.1 200 OK"), std::string::npos) << want;
  ASSERT_TRUE(want.ends_with("\r\n\r\nt")) << want;
  for (std::size_t cut = 1; cut < requests.size(); ++cut) {
    Client c(live.port());
    c.sock.set_option(tcp::no_delay(true));
    c.send(std::string_view(requests).substr(0, cut));
    std::this_thread::sleep_for(1ms);
    c.send(std::string_view(requests).substr(cut));
    EXPECT_EQ(mask_date(c.read_to_close()), want) << "cut after " << cut << " bytes";
  }
}

// A request that outlives the shutdown's grace period is cancelled, and its connection still ends
// with the server's close_notify.
TEST(WebTls, ARequestCancelledByTheShutdownEndsWithCloseNotify) {
  Pem p = self_signed("cancel");
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, kSuites, true};
  std::atomic<bool> entered{false};
  Live live(stuck_app(s, entered));
  TlsClient c(live.port());
  ASSERT_FALSE(c.handshake());
  http::request<http::empty_body> req{http::verb::get, "/stuck", 11};
  req.set(http::field::host, "localhost");
  http::write(*c.s, req);
  while (!entered) std::this_thread::sleep_for(5ms);
  auto ended = std::async(std::launch::async, [&] {
    char byte;
    beast::error_code ec;
    c.s->read_some(asio::buffer(&byte, 1), ec);
    return ec;
  });
  live.stop();
  EXPECT_EQ(ended.get(), asio::error::eof);
}

// ---- A file that changes while it is sent ------------------------------------------------------

// The descriptor by which this process's server holds the other end of the client `sock`: the
// listener's connections are sockets of this process too.
int server_end_of(const tcp::socket& sock, std::uint16_t server_port) {
  const std::uint16_t client_port = sock.local_endpoint().port();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

// The answer to GET `target` as a client that stops reading once the head and `first` bytes of
// the body are in, runs `between`, and reads on until the server ends the connection or the body
// announced is complete. The head, and the body as it came.
//
// Both ends of the connection buffer little: the client's receive buffer is small, and so is the
// server's send buffer (its own socket is set, from here, before the request goes out). So when
// `between` runs, the server has sent little more than the client has read, and waits to write
// the rest of the piece that holds the byte at `first` (which it read before that byte came).
std::pair<std::string, std::string> read_with_a_change_between(std::uint16_t port, bool tls, const std::string& target,
                                                                std::size_t first,
                                                                const std::function<void()>& between) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.open(tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(4096));
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket&> secure(sock, ctx);
  if (tls) secure.handshake(asio::ssl::stream_base::client);
  int server_end = -1;
  for (auto until = Clock::now() + 10s; (server_end = server_end_of(sock, port)) < 0 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);  // until the server has taken the connection
  const int small = 4096;
  if (server_end < 0 || ::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) {
    ADD_FAILURE() << "found no server end to set its send buffer";
    return {};
  }
  auto exchange = [&](auto& stream) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    asio::write(stream, asio::buffer(req));
    std::string in;
    std::size_t body_at = std::string::npos;
    std::uint64_t length = 0;
    bool changed = false;
    char piece[16384];
    for (;;) {
      std::size_t want = sizeof piece;
      if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        const auto field = in.find("Content-Length: ");
        if (field < body_at) length = std::stoull(in.substr(field + 16));
      }
      if (body_at != std::string::npos) {
        const std::size_t got = in.size() - body_at;
        if (got >= length) break;  // the whole body: the server goes on to the next request
        if (!changed && got >= first) {
          between();
          changed = true;
        }
        if (!changed) want = std::min(want, first - got);  // not a byte past `first` before the change
      }
      beast::error_code ec;
      const std::size_t n = stream.read_some(asio::buffer(piece, want), ec);
      if (ec) break;
      in.append(piece, n);
    }
    if (!changed) ADD_FAILURE() << "the answer ended before its first part: " << in.substr(0, 300);
    if (body_at == std::string::npos) return std::pair(in, std::string());
    return std::pair(in.substr(0, body_at), in.substr(body_at));
  };
  return tls ? exchange(secure) : exchange(sock);
}

// A file sent from its descriptor is read piece by piece as it goes out, so a write to it while
// it is sent would splice two versions under one head. The head has gone out when the change shows,
// so the connection ends short of the announced length: the client sees an answer cut off, never
// one file made of two.
TEST(WebServer, AFileChangedWhileItIsSentEndsItsConnectionShort) {
  constexpr std::size_t kSize = 4u << 20;
  // Well inside the fifth of the pieces the server reads and sends (64 KiB each), so that what the
  // buffers hold beyond it still lies in that piece.
  constexpr std::size_t kFirst = (4u << 16) + (8u << 10);
  std::string before(kSize, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : before) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x | 1);
  }
  std::string after = before;
  for (char& c : after) c = static_cast<char>(c & ~1);  // differs from `before` in every byte
  Pem p = self_signed("change");

  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, const std::string&)> change;
    bool cut;  // the answer ends short; else it is the file as it was, whole
  };
  const Case cases[] = {
      {"truncated and rewritten",
       [](const std::filesystem::path& path, const std::string& text) { tovek::test::TempDir::write_to(path, text); },
       true},
      {"overwritten in place",
       [](const std::filesystem::path& path, const std::string& text) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         ::close(fd);
       },
       true},
      // The open file keeps its bytes when its name goes to the next version, as a deploy does it.
      {"replaced by a rename",
       [](const std::filesystem::path& path, const std::string& text) {
         const auto next = path.parent_path() / ".next";
         tovek::test::TempDir::write_to(next, text);
         std::filesystem::rename(next, path);
       },
       false},
  };
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      const std::string label = std::string(c.what) + (tls ? " over TLS" : "");
      tovek::test::TempDir dir;
      const auto path = dir.write("big.bin", before);
      // Times well before the change, so that it shows even within one tick of the clock that
      // stamps files.
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
      Settings s = local_settings();
      if (tls) s.tls = TlsSettings{p.cert, p.key, kSuites, true};
      App app(s);
      app.mount("/", {{.name = "file", .uri = "/f", .handler = [path](Request&) -> Task<Outcome<Response>> {
                         auto f = File::open(path);
                         if (!f) co_return error(404);
                         co_return Response::file(std::move(*f));
                       }}});
      Live live(std::move(app));
      auto [head, body] = read_with_a_change_between(live.port(), tls, "/f", kFirst, [&] { c.change(path, after); });
      EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << label << head;
      EXPECT_GE(body.size(), kFirst) << label;
      if (c.cut) {
        EXPECT_LT(body.size(), kSize) << label;
      } else {
        EXPECT_EQ(body.size(), kSize) << label;
      }
      // Only bytes of the file as it was when the answer began.
      const std::size_t same = static_cast<std::size_t>(
          std::mismatch(body.begin(), body.end(), before.begin()).first - body.begin());
      EXPECT_EQ(same, body.size()) << label << ": bytes of another version from offset " << same;
      // What the file is now is sent whole on the next request.
      EXPECT_TRUE(read_with_a_change_between(live.port(), tls, "/f", 0, [] {}).second == after) << label;
    }
  }
}

// Whether `got` is one whole answer: its head, then as many bytes as its Content-Length says.
bool whole_answer(const std::string& got) {
  const std::size_t end = got.find("\r\n\r\n");
  const std::size_t field = got.find("\r\nContent-Length: ");
  if (end == std::string::npos || field == std::string::npos || field > end) return false;
  return got.size() == end + 4 + std::stoul(got.substr(field + 18));
}

// A request refused while its body is still coming, and more of it than the server would ever
// read: the client sends all of it before it reads anything, and still gets the whole answer and
// an orderly end of the connection, not a reset that cuts its sending and the answer short.
TEST(WebServer, ARefusedRequestsAnswerReachesAClientThatIsStillSending) {
  const Pem pem = self_signed("linger");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Settings s = local_settings();
    if (tls) s.tls = TlsSettings{pem.cert, pem.key, kSuites, true};
    App app(s);
    app.mount("/", {{.name = "form", .method = Method::Post, .uri = "/form", .handler = [](Request& req) -> Task<Outcome<Response>> {
                       WEB_TRY(fields, req.form());
                       co_return Response::text(std::string(fields.first("a").value_or("-")));
                     }}});
    Live live(std::move(app));
    struct Case {
      std::string head;
      const char* status_line;
    };
    const Case cases[] = {
        // Over every body limit: the form guard answers without reading it.
        {"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 40000000\r\n\r\n",
         "HTTP/1.1 413"},
        // A chunk line outside the grammar, and a head refused before its body.
        {"POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
        {"POST /form HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 40000000\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
      const auto r = tovek::test::send_then_read(live.port(), tls, c.head, 20u << 20);
      EXPECT_TRUE(r.sent) << c.head;
      EXPECT_EQ(r.got.substr(0, 12), c.status_line) << c.head;
      EXPECT_TRUE(whole_answer(r.got)) << c.head << r.got;
      EXPECT_TRUE(r.orderly) << c.head;
    }
  }
}

// A connection that lingers after its answer (its client neither ends it nor sends more) ends
// when the shutdown's grace is over, not at the lingering's own bounds nor at the mercy's end.
TEST(WebServer, TheShutdownEndsALingeringConnectionWithItsGrace) {
  Settings s = local_settings();
  s.shutdown.grace = 200ms;
  s.shutdown.mercy = 10s;
  App app(s);
  app.mount("/", {{.name = "hello", .uri = "/hello", .handler = text("hi")}});
  Live live(std::move(app), /*workers=*/1);
  Client c(live.port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  // The answer and the end of the server's sending: it reads on for what the client may still send.
  EXPECT_EQ(c.read_to_close().substr(0, 12), "HTTP/1.1 400");
  EXPECT_LT(live.stop(), 2s);
}

// ---- WebSocket -----------------------------------------------------------------------------------

Handler echo_route(std::atomic<int>* ended) {
  return [ended](Request& req) -> Task<Outcome<Response>> {
    WEB_TRY(upgrade, req.websocket());
    (void)upgrade;
    co_return Response::websocket([ended](WsStream& ws, ShutdownHandle shutdown) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      for (;;) {
        auto got = co_await (ws.read_view() || shutdown.wait());
        // The server shuts down. The race cancelled the read, which ends the session, so the
        // handler ends it too (as the relay does: no close frame).
        if (got.index() == 1) break;
        auto& msg = std::get<0>(got);
        if (!msg) break;
        if (!co_await ws.write(msg->data, msg->binary)) break;
      }
      ++*ended;
    });
  };
}

// A server whose /jrpc-wss echoes, over TLS with `pem`, plain without.
App echo_app(const Pem* pem, std::atomic<int>* ended) {
  Settings s = local_settings();
  if (pem) s.tls = TlsSettings{pem->cert, pem->key, kSuites, true};
  App app(s);
  app.mount("/", {{.name = "ws", .uri = "/jrpc-wss", .handler = echo_route(ended)}});
  return app;
}

TEST(WebSocket, EchoOverPlainAndTls) {
  Pem p = self_signed("ws");
  std::atomic<int> ended{0};
  for (bool tls : {false, true}) {
    Live live(echo_app(tls ? &p : nullptr, &ended));

    auto run_client = [&](auto& ws) {
      websocket::response_type res;
      ws.handshake(res, "localhost", "/jrpc-wss");
      EXPECT_EQ(res.result_int(), 101);
      EXPECT_EQ(res.count(http::field::server), 0u);
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");  // response hooks saw the 101
      ws.binary(true);
      ws.write(asio::buffer(std::string("\x01\x02\x03", 3)));
      beast::flat_buffer b;
      ws.read(b);
      EXPECT_TRUE(ws.got_binary());
      EXPECT_EQ(beast::buffers_to_string(b.data()), std::string("\x01\x02\x03", 3));
      b.clear();
      ws.text(true);
      std::string big(200000, 'x');
      ws.write(asio::buffer(big));
      ws.read(b);
      EXPECT_TRUE(ws.got_text());
      EXPECT_EQ(b.size(), big.size());
      b.clear();
      // The server shuts down: the handler sees it and ends the session, and the server ends
      // its side of the connection (over TLS with its close_notify, so the transport's end is no
      // truncation). The client closes on that, as a browser does, which ends the server's
      // lingering close and the stop, well before the grace period would end.
      auto took = std::async(std::launch::async, [&] { return live.stop(); });
      beast::error_code ec;
      ws.read(b, ec);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      beast::get_lowest_layer(ws).close(ec);
      EXPECT_LT(took.get(), 1500ms);
    };
    if (!tls) {
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), live.port()});
      run_client(ws);
    } else {
      asio::io_context io;
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
      beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), live.port()});
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      run_client(ws);
    }
  }
  EXPECT_EQ(ended.load(), 2);
}

// The messages of a flood: sizes across every length form of a frame's head, each filled with a
// byte of its own.
std::vector<std::string> flood_messages() {
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 65537, 200000};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 300; ++i) out.emplace_back(sizes[i % std::size(sizes)], static_cast<char>(i * 31 + 7));
  return out;
}

// On "flood", writes flood_messages() with write_some, as many at a time as it takes, and then the
// number of calls that took them; meanwhile it reads (Beast answers pings) until the client's close.
Handler flood_route() {
  return [](Request& req) -> Task<Outcome<Response>> {
    WEB_TRY(upgrade, req.websocket());
    (void)upgrade;
    co_return Response::websocket([](WsStream& ws, ShutdownHandle) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      if (!co_await ws.read_view()) co_return;
      auto write = [&ws]() -> Task<void> {
        const auto messages = flood_messages();
        std::vector<std::span<const std::uint8_t>> views;
        for (const auto& m : messages) views.emplace_back(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
        int calls = 0;
        for (std::span<const std::span<const std::uint8_t>> left = views; !left.empty(); ++calls) {
          auto sent = co_await ws.write_some(left, true);
          if (!sent || *sent == 0 || *sent > left.size()) co_return;
          left = left.subspan(*sent);
        }
        co_await ws.write_text(std::to_string(calls));
      };
      auto read = [&ws]() -> Task<void> {
        while (co_await ws.read_view()) {
        }
      };
      co_await (write() && read());
    });
  };
}

// Messages gathered into writes arrive each whole, once and in order, and the answers to pings
// that come while the connection is full (the server inside a message) go between messages, never
// into one: the client would read a broken frame.
TEST(WebSocket, GatheredMessagesArriveWholeBesideTheAnswersToPings) {
  Pem p = self_signed("flood");
  const auto want = flood_messages();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Settings s = local_settings();
    if (tls) s.tls = TlsSettings{p.cert, p.key, kSuites, true};
    App app(s);
    app.mount("/", {{.name = "flood", .uri = "/jrpc-wss", .handler = flood_route()}});
    Live live(std::move(app));

    // A small receive buffer: the server's writes soon find the connection full.
    auto connect = [&](tcp::socket& socket) {
      socket.open(tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
      socket.connect({asio::ip::make_address("127.0.0.1"), live.port()});
    };
    auto run_client = [&](auto& ws) {
      int pongs = 0;
      ws.control_callback([&](websocket::frame_type kind, beast::string_view) { pongs += kind == websocket::frame_type::pong; });
      ws.write(asio::buffer(std::string("flood")));
      std::this_thread::sleep_for(100ms);  // the server fills the connection and waits in a message
      constexpr int kPings = 50;
      for (int i = 0; i < kPings; ++i) ws.ping(websocket::ping_data(std::to_string(i)));
      beast::flat_buffer b;
      for (std::size_t i = 0; i < want.size(); ++i) {
        b.clear();
        beast::error_code ec;
        ws.read(b, ec);
        ASSERT_FALSE(ec) << "message " << i << ": " << ec.message();
        ASSERT_TRUE(ws.got_binary());
        ASSERT_TRUE(beast::buffers_to_string(b.data()) == want[i]) << "message " << i << " of " << b.size() << " bytes";
      }
      b.clear();
      ws.read(b);
      EXPECT_TRUE(ws.got_text());
      EXPECT_LT(std::stoi(beast::buffers_to_string(b.data())), static_cast<int>(want.size())) << "no write gathered";
      // The close reads the pongs still to come, up to the server's close (whose end of the
      // connection may cut the client's own teardown short).
      beast::error_code ec;
      ws.close(websocket::close_code::normal, ec);
      EXPECT_EQ(pongs, kPings);
    };
    asio::io_context io;
    if (!tls) {
      websocket::stream<tcp::socket> ws(io);
      connect(ws.next_layer());
      ws.handshake("localhost", "/jrpc-wss");
      run_client(ws);
    } else {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
      connect(beast::get_lowest_layer(ws));
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      ws.handshake("localhost", "/jrpc-wss");
      run_client(ws);
    }
  }
}

// What a browser sends is unmasked in pieces of any size (as reads bring them): each piece takes
// the key where the last one left it.
TEST(WebSocket, UnmaskingKeepsTheKeysPlaceAcrossPieces) {
  namespace wsd = websocket::detail;
  std::string data(300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37 + 11);
  const unsigned char key[4] = {0x9b, 0x24, 0xe1, 0x5f};
  std::string want = data;
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ key[i % 4]);
  for (std::size_t piece : {1, 3, 4, 15, 16, 17, 33, 64, 299, 300}) {
    for (std::size_t offset : {0, 1, 2, 3}) {  // data not aligned to a word
      std::string buf = std::string(offset, '\0') + data;
      wsd::prepared_key k;
      wsd::prepare_key(k, 0x5fe1249bu);
      for (std::size_t at = 0; at < data.size(); at += piece)
        wsd::mask_inplace(asio::mutable_buffer(buf.data() + offset + at, std::min(piece, data.size() - at)), k);
      EXPECT_EQ(buf.substr(offset), want) << "pieces of " << piece << " at offset " << offset;
    }
  }
}

// ---- Long runs of data that is there already ------------------------------------------------------
// A read over TLS that finds its data in OpenSSL or the socket completes at once; a large message,
// one of many fragments or a body of many chunks is thousands of such reads in a row, and none of
// them may nest in the one before until the worker runs out of stack.

// Answers every message with its size, or "many N" with N messages.
Handler size_route() {
  return [](Request& req) -> Task<Outcome<Response>> {
    WEB_TRY(upgrade, req.websocket());
    (void)upgrade;
    co_return Response::websocket([](WsStream& ws, ShutdownHandle) -> Task<void> {
      for (;;) {
        auto msg = co_await ws.read_view();
        if (!msg) break;
        // "many N": N small messages, written as fast as the socket takes them.
        std::string_view text(reinterpret_cast<const char*>(msg->data.data()), msg->data.size());
        if (text.starts_with("many ")) {
          const int n = std::stoi(std::string(text.substr(5)));
          for (int i = 0; i < n; ++i)
            if (!co_await ws.write_text("m")) co_return;
          continue;
        }
        if (!co_await ws.write_text(std::to_string(msg->data.size()))) break;
      }
    });
  };
}

// A server with a message-size route, a body-size route and "/"; every test ends with a request
// on a new connection, which the server must still be there to answer.
class TlsRuns : public ::testing::Test {
 protected:
  static App app() {
    Settings s = local_settings();
    s.tls = TlsSettings{pem().cert, pem().key, kSuites, true};
    App app(s);
    app.mount("/", {{.name = "size", .uri = "/jrpc-wss", .handler = size_route()},
                    {.name = "hello", .uri = "/", .handler = text("ok")},
                    {.name = "post", .method = Method::Post, .uri = "/p", .handler = [](Request& req) -> Task<Outcome<Response>> {
                       co_return Response::text(std::to_string(req.body().size()));
                     }}});
    return app;
  }
  static const Pem& pem() {
    static const Pem p = self_signed("runs");
    return p;
  }
  void TearDown() override {
    TlsClient next(live.port());
    ASSERT_FALSE(next.handshake());
    EXPECT_EQ(next.get("/"), "ok");
  }
  // Sends a message as frames of `frame` bytes up to `total`; answers the server's reply.
  std::string send_in_frames(std::size_t total, std::size_t frame) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), live.port()});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("localhost", "/jrpc-wss");
    ws.binary(true);
    const std::string data(frame, 'x');
    for (std::size_t sent = 0; sent < total; sent += frame) ws.write_some(sent + frame >= total, asio::buffer(data));
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  Live live{app()};
};

TEST_F(TlsRuns, OneLargeMessage) { EXPECT_EQ(send_in_frames(60u << 20, 15u << 20), std::to_string(60u << 20)); }

TEST_F(TlsRuns, ManyFragments) { EXPECT_EQ(send_in_frames(5000 * 8192, 8192), std::to_string(5000 * 8192)); }

TEST_F(TlsRuns, ManySmallWrites) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), live.port()});
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/jrpc-wss");
  ws.write(asio::buffer(std::string("many 20000")));
  int got = 0;
  beast::flat_buffer b;
  beast::error_code ec;
  while (got < 20000 && !ec) {
    ws.read(b, ec);
    b.clear();
    got += !ec;
  }
  EXPECT_EQ(got, 20000);
}

TEST_F(TlsRuns, ManyChunksWithExtensions) {
  // 50,000 chunks of one byte, each with 1 KB of extensions.
  TlsClient c(live.port());
  ASSERT_FALSE(c.handshake());
  std::string body;
  const std::string chunk = "1;ext=" + std::string(1000, 'e') + "\r\nz\r\n";
  body.reserve(50000 * chunk.size() + 5);
  for (int i = 0; i < 50000; ++i) body += chunk;
  body += "0\r\n\r\n";
  const std::string head = "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  asio::write(*c.s, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)});
  http::response<http::string_body> res;
  http::read(*c.s, c.buf, res);
  EXPECT_EQ(res.body(), "50000");
}

// A transport that ends says how it ended, whatever an earlier read or the other direction last
// saw; a request whose transport is gone gets no answer written after it.
TEST(WebTls, AnEndedTransportReportsItsOwnError) {
  Pem p = self_signed("ended");
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, kSuites, true};
  App app(s);
  std::mutex m;
  std::vector<std::string> errors;
  app.mount("/", {{.name = "ws", .uri = "/jrpc-wss", .handler = [&](Request& req) -> Task<Outcome<Response>> {
                     WEB_TRY(upgrade, req.websocket());
                     (void)upgrade;
                     co_return Response::websocket([&](WsStream& ws, ShutdownHandle) -> Task<void> {
                       auto msg = co_await ws.read_view();
                       std::lock_guard l(m);
                       errors.push_back(msg ? "a message" : msg.error().message);
                     });
                   }}});
  Live live(std::move(app));

  // The client leaves inside a frame: it half-closes without close_notify, or it resets.
  struct Case {
    bool reset;
    std::string error;
  };
  for (const Case& c : {Case{false, "stream truncated"}, Case{true, "Connection reset by peer"}}) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
    auto& sock = beast::get_lowest_layer(ws);
    sock.connect({asio::ip::make_address("127.0.0.1"), live.port()});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("localhost", "/jrpc-wss");
    // A masked binary frame announcing 256 bytes, 10 of them sent.
    const std::string part = std::string("\x82\xfe\x01\x00" "abcd", 8) + std::string(10, 'p');
    asio::write(ws.next_layer(), asio::buffer(part));
    std::this_thread::sleep_for(100ms);  // the server has read what came and waits for more
    if (c.reset) {
      sock.set_option(asio::socket_base::linger(true, 0));
      sock.close();
    } else {
      sock.shutdown(tcp::socket::shutdown_send);
    }
    auto deadline = Clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard l(m);
        if (!errors.empty() || Clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard l(m);
    ASSERT_EQ(errors.size(), 1u) << c.error;
    EXPECT_EQ(errors.front(), c.error);
    errors.clear();
  }

  // The upgrade request is cut short by the end of the transport: nothing is written after it.
  TlsClient c(live.port());
  ASSERT_FALSE(c.handshake());
  const std::string head = "GET /jrpc-wss HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConn";
  asio::write(*c.s, asio::buffer(head));
  std::this_thread::sleep_for(100ms);
  c.s->next_layer().shutdown(tcp::socket::shutdown_send);
  std::string got;
  beast::error_code ec;
  char buf[4096];
  while (!ec) got.append(buf, c.s->read_some(asio::buffer(buf), ec));
  EXPECT_EQ(got, "");
}

// How each session's reading ended, for the tests of the stream's limits and closes. The
// handler answers every message with its size as text.
struct SessionEnd {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WsErrorKind> kind;
  std::optional<WsErrorKind> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return kind.has_value(); });
    auto out = kind;
    kind.reset();
    return out;
  }
};

Handler sizes_route(std::shared_ptr<SessionEnd> end) {
  return [end](Request& req) -> Task<Outcome<Response>> {
    WEB_TRY(upgrade, req.websocket());
    (void)upgrade;
    co_return Response::websocket([end](WsStream& ws, ShutdownHandle) -> Task<void> {
      for (;;) {
        auto got = co_await ws.read_view();
        if (!got) {
          std::lock_guard lock(end->mutex);
          end->kind = got.error().kind;
          end->changed.notify_all();
          co_return;
        }
        if (!co_await ws.write_text(std::to_string(got->data.size()))) co_return;
      }
    });
  };
}

TEST(WebSocket, AFrameOfMoreThan16MiBOrAMessageOfMoreThan64MiBIsRefusedWith1009) {
  auto end = std::make_shared<SessionEnd>();
  App app(local_settings());
  app.mount("/", {{.name = "ws", .uri = "/jrpc-wss", .handler = sizes_route(end)}});
  Live live(std::move(app));
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string payload(64 * MiB + 1, 'p');
  struct Case {
    std::vector<std::size_t> frames;
    bool accepted;
  } cases[] = {
      {{16 * MiB}, true},
      {{16 * MiB, 16 * MiB, 8 * MiB}, true},  // 40 MiB in frames within the limit
      {{16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, true},
      {{16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 1}, false},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t f : c.frames) total += f;
    SCOPED_TRACE(total);
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), live.port()});
    ws.handshake("localhost", "/jrpc-wss");
    ws.auto_fragment(false);
    ws.binary(true);
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      ws.write_some(i + 1 == c.frames.size(), asio::buffer(payload.data() + at, c.frames[i]));
      at += c.frames[i];
    }
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (c.accepted) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(beast::buffers_to_string(b.data()), std::to_string(total));
      ws.next_layer().close();
      end->wait(2s);  // this session's end, not the next one's
    } else {
      // The client's answer to the close may find the connection ended already.
      EXPECT_TRUE(ec);
      EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
      EXPECT_EQ(end->wait(2s), WsErrorKind::TooBig);
    }
  }
}

// What the client sends and the server answers as raw bytes: a close frame of the peer, a
// protocol error and a frame header over the limit all end the session at once, while the peer
// still holds its connection open; the server ends the connection after its close frame (over
// TLS with close_notify) instead of waiting for the peer to do so.
TEST(WebSocket, ACloseFrameOrAProtocolErrorEndsTheSessionAtOnce) {
  Pem pem = self_signed("ws");
  auto end = std::make_shared<SessionEnd>();
  struct Case {
    const char* what;
    std::string sent;      // masked with the key 0
    std::string answered;  // the server's close frame
    WsErrorKind kind;
  } cases[] = {
      {"close", std::string("\x88\x82\0\0\0\0\x03\xe8", 8), std::string("\x88\x02\x03\xe8", 4), WsErrorKind::Closed},
      {"invalid UTF-8", std::string("\x81\x81\0\0\0\0\xff", 7), std::string("\x88\x02\x03\xef", 4), WsErrorKind::Other},
      {"a frame of 16 MiB + 1", std::string("\x82\xff\0\0\0\0\x01\0\0\x01\0\0\0\0", 14), std::string("\x88\x02\x03\xf1", 4),
       WsErrorKind::TooBig},
  };
  for (bool tls : {false, true}) {
    Settings s = local_settings();
    if (tls) s.tls = TlsSettings{pem.cert, pem.key, kSuites, true};
    App app(s);
    app.mount("/", {{.name = "ws", .uri = "/jrpc-wss", .handler = sizes_route(end)}});
    Live live(std::move(app));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tls ? " over TLS" : " over plain"));
      asio::io_context io;
      auto exchange = [&](auto& ws) {
        ws.handshake("localhost", "/jrpc-wss");
        asio::write(ws.next_layer(), asio::buffer(c.sent));
        EXPECT_EQ(end->wait(2s), c.kind) << "the session waits for the peer to end its connection";
        // What comes until the server ends the connection, read for at most 5 s: a server that
        // waits for the peer fails the test instead of hanging it.
        std::string got;
        beast::error_code ended = beast::error::timeout;
        char tmp[256];
        std::function<void()> more = [&] {
          ws.next_layer().async_read_some(asio::buffer(tmp), [&](beast::error_code ec, std::size_t n) {
            got.append(tmp, n);
            if (ec) {
              ended = ec;
              return;
            }
            more();
          });
        };
        more();
        io.run_for(5s);
        EXPECT_EQ(ended, asio::error::eof) << ended.message();
        EXPECT_EQ(got, c.answered);
        beast::get_lowest_layer(ws).close();
        io.run();
      };
      if (!tls) {
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), live.port()});
        exchange(ws);
      } else {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
        beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), live.port()});
        ws.next_layer().handshake(asio::ssl::stream_base::client);
        exchange(ws);
      }
    }
  }
}

TEST(WebSocket, AKeyThatIsNotTheBase64FormOf16BytesIsNoUpgrade) {
  auto end = std::make_shared<SessionEnd>();
  App app(local_settings());
  app.mount("/", {{.name = "ws", .uri = "/jrpc-wss", .handler = sizes_route(end)}});
  Live live(std::move(app));
  struct Case {
    std::string key;
    int status;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", 101},
      {" dGhlIHNhbXBsZSBub25jZQ== ", 101},
      {"short", 400},
      {"dGhlIHNhbXBsZSBub25jZQ", 400},      // no padding
      {"dGhlIHNhbXBsZSBub25jZTE=", 400},    // 17 bytes
      {"dGhlIHNhbXBsZSBub25j", 400},        // 15 bytes
      {"dGhlIHNhbXBsZSBub25jZQ=!", 400},
  };
  for (const auto& c : cases) {
    Client client(live.port());
    auto r = client.get("/jrpc-wss", http::verb::get,
                        {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", c.key}});
    EXPECT_EQ(r.result_int(), c.status) << "'" << c.key << "'";
  }
}

// An upgrade takes the whole request and no byte more: a body is read (and dropped) before the
// 101, one over the limit is refused and the connection closed, and a frame sent in the same
// write as the request is the WebSocket's first. Each request is written at once with a masked
// frame behind it; what comes back is read until the first answer is whole (a 101 with the echo
// of that frame behind it), the server closes, or 5 s have passed.
TEST(WebSocket, AnUpgradeTakesTheWholeRequestAndHandsOnWhatFollowsIt) {
  Pem pem = self_signed("ws");
  std::atomic<int> ended{0};
  const std::string frame("\x82\x83\0\0\0\0abc", 9);  // masked with the key 0
  const std::string echo("\x82\x03" "abc", 5);
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string fields;  // beside the upgrade's own, each with its CRLF
    std::string body;
    const char* status;
    bool closes;  // the answer ends the connection
  } cases[] = {
      {"", "", "HTTP/1.1 101", false},
      {"Content-Length: 3\r\n", "abc", "HTTP/1.1 101", false},
      {"Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "HTTP/1.1 101", false},
      {"Content-Length: 3145728\r\n", "", "HTTP/1.1 413", true},
      {"Transfer-Encoding: chunked\r\n", "300000\r\n", "HTTP/1.1 413", true},
      {"Transfer-Encoding: chunked\r\n", "100000\r\n" + std::string(0x100000, 'b') + "\r\n100002\r\n", "HTTP/1.1 413",
       true},
      {key, "", "HTTP/1.1 400", false},
      {"Sec-WebSocket-Version: 8\r\n", "", "HTTP/1.1 400", false},
  };
  // The first answer is whole: a 101 and what follows it, or another with its body.
  auto whole = [&](const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    if (got.starts_with("HTTP/1.1 101")) return got.size() >= end + 4 + echo.size();
    const auto length = got.find("Content-Length: ");
    return length < end && got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  };
  for (bool tls : {false, true}) {
    Live live(echo_app(tls ? &pem : nullptr, &ended));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.fields + (tls ? " over TLS" : " over plain"));
      const std::string sent = "GET /jrpc-wss HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
                               key + "Sec-WebSocket-Version: 13\r\n" + c.fields + "\r\n" + c.body + frame;
      asio::io_context io;
      auto exchange = [&](auto& stream) {
        std::string got;
        std::array<char, 4096> tmp;
        std::function<void()> more = [&] {
          stream.async_read_some(asio::buffer(tmp), [&](beast::error_code ec, std::size_t n) {
            got.append(tmp.data(), n);
            if (!ec && !whole(got)) more();
          });
        };
        asio::write(stream, asio::buffer(sent));
        more();
        io.run_for(5s);
        EXPECT_EQ(got.substr(0, 12), c.status);
        const auto head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        EXPECT_EQ(got.substr(0, head_end).find("Connection: close") != std::string::npos, c.closes) << got;
        if (c.status == std::string_view("HTTP/1.1 101")) {
          EXPECT_EQ(got.substr(head_end + 4), echo);
        }
        beast::get_lowest_layer(stream).close();
      };
      if (!tls) {
        tcp::socket sock(io);
        sock.connect({asio::ip::make_address("127.0.0.1"), live.port()});
        exchange(sock);
      } else {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(io, ctx);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), live.port()});
        stream.handshake(asio::ssl::stream_base::client);
        exchange(stream);
      }
    }
  }
}

TEST(WebSocket, PlainGetOfTheUpgradeRouteForwards400) {
  std::atomic<int> ended{0};
  App app(local_settings());
  app.mount("/", {{.name = "ws", .uri = "/jrpc-wss", .handler = echo_route(&ended)}});
  Live live(std::move(app));
  Client c(live.port());
  EXPECT_EQ(c.get("/jrpc-wss").result_int(), 400);
}

// The answer of an upgrade goes out with the handshake's fields first, then those the answer holds
// besides them (its route's, the security and the configured ones, in the order and spelling of
// every other answer); a WebSocket answered to a request that is no upgrade becomes the plain 500
// page with no field but its type.
TEST(WebSocket, TheUpgradeAnswerAndItsMisuseGoOutByteForByte) {
  std::atomic<int> ended{0};
  App app(local_settings());
  app.attach(std::make_shared<::tovek::http::SetHeaders>(
      ::tovek::http::SetHeaders::Map{{"x-frame-options", "DENY"}, {"referrer-policy", " same-origin "}}));
  Handler echo = echo_route(&ended);
  app.mount("/", {{.name = "ws", .uri = "/ws", .handler = echo},
                  {.name = "own", .uri = "/own", .handler = [echo](Request& req) -> Task<Outcome<Response>> {
                     Outcome<Response> o = co_await echo(req);
                     if (o.is_success()) {
                       o->set_header("Referrer-Policy", "no-referrer");
                       o->set_header("Cache-Control", "no-cache");
                       o->set_header("X-Content-Type-Options", "sniff");
                     }
                     co_return o;
                   }},
                  {.name = "misused", .uri = "/misused", .handler = [](Request&) -> Task<Outcome<Response>> {
                     co_return Response::websocket([](WsStream&, ShutdownHandle) -> Task<void> { co_return; });
                   }}});
  Live live(std::move(app));
  ASSERT_NE(live.port(), 0);

  const std::string upgrade =
      " HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string handshake =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"GET /ws", handshake + "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                              "Permissions-Policy: interest-cohort=()\r\nreferrer-policy: same-origin\r\n"
                              "cache-control: no-store, no-cache, must-revalidate, max-age=0\r\n\r\n"},
      {"GET /own", handshake + "Referrer-Policy: same-origin\r\nCache-Control: no-cache\r\n"
                               "X-Content-Type-Options: sniff\r\nX-Frame-Options: DENY\r\n"
                               "Permissions-Policy: interest-cohort=()\r\n\r\n"},
  };
  for (const auto& [request, answer] : cases) {
    test::LogCapture log;
    Client cl(live.port());
    cl.send(request + upgrade);
    std::string head;
    char piece[4096];
    beast::error_code ec;
    while (!ec && head.find("\r\n\r\n") == std::string::npos) head.append(piece, cl.sock.read_some(asio::buffer(piece), ec));
    EXPECT_EQ(head, answer) << request;
    EXPECT_EQ(log.count_containing("WARN web: Security header X-Content-Type-Options already present"),
              std::string_view(request) == "GET /own" ? 1u : 0u);
  }

  Client cl(live.port());
  cl.send("GET /misused HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_to_close()),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=utf-8\r\nDate: *\r\n"
            "Connection: close\r\nContent-Length: 152\r\n\r\n<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<title>500 Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>\n");
}

// The upgrade's answer has the one head writer of every answer: the configured fields go on it as
// on any other, a configured Server too and no other Server line, plain and over TLS. An upgrade
// that the WebSocket guard takes is answered by that 101 alone (one whose "upgrade" token is in a
// second Connection field, one that asks for a 100 Continue too), and one it refuses, an upgrade
// of HTTP/1.0, gets the error page with those fields.
TEST(WebSocket, TheUpgradeAnswerCarriesTheConfiguredFieldsPlainAndOverTls) {
  Pem pem = self_signed("ws");
  std::atomic<int> ended{0};
  const std::string fields = "Host: h\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string close_frame("\x88\x80\0\0\0\0", 6);  // masked with the key 0
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    App app = echo_app(tls ? &pem : nullptr, &ended);
    app.attach(std::make_shared<::tovek::http::SetHeaders>(
        ::tovek::http::SetHeaders::Map{{"server", "Pelmar Web"}, {"x-frame-options", "DENY"}}));
    Live live(std::move(app));
    ASSERT_NE(live.port(), 0);
    const std::string configured =
        "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nPermissions-Policy: interest-cohort=()\r\n" +
        std::string(tls ? "Strict-Transport-Security: max-age=31536000\r\n" : "") +
        "server: Pelmar Web\r\ncache-control: no-store, no-cache, must-revalidate, max-age=0\r\n";
    const std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" + configured + "\r\n";
    const std::string refused = "400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n" + configured;
    const std::pair<std::string, std::string> cases[] = {
        {"GET /jrpc-wss HTTP/1.1\r\nConnection: Upgrade\r\n" + fields, switching},
        {"GET /jrpc-wss HTTP/1.1\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n" + fields, switching},
        // No body follows, so nothing is to be continued: the 101 is the one answer.
        {"GET /jrpc-wss HTTP/1.1\r\nConnection: Upgrade\r\nExpect: 100-continue\r\n" + fields, switching},
        {"GET /jrpc-wss HTTP/1.0\r\nConnection: Upgrade\r\n" + fields, "HTTP/1.0 " + refused},
    };
    for (const auto& [request, answer] : cases) {
      const std::string got = test::raw_exchange(live.port(), tls, request + "\r\n", 10s, close_frame);
      EXPECT_EQ(got.substr(0, std::min(got.find("\r\n\r\n") + 4, answer.size())), answer) << request;
      EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << got;  // and no other head
    }
  }
}

// Over TLS the security fields hold Strict-Transport-Security: a configured value takes its place
// and spelling, and replaces a route's own field in the route's place.
TEST(WebTls, StrictTransportSecurityGoesOutByteForByte) {
  Pem p = self_signed("fields");
  Settings s = local_settings();
  s.tls = TlsSettings{p.cert, p.key, kSuites, true};
  for (bool configured : {false, true}) {
    App app(s);
    if (configured)
      app.attach(std::make_shared<::tovek::http::SetHeaders>(
          ::tovek::http::SetHeaders::Map{{"strict-transport-security", "max-age=5"}}));
    app.mount("/", {{.name = "plain", .uri = "/plain", .handler = text("hello")},
                    {.name = "own", .uri = "/own", .handler = [](Request&) -> Task<Outcome<Response>> {
                       Response r = Response::text("hello");
                       r.set_header("strict-Transport-security", "max-age=1");
                       co_return r;
                     }}});
    Live live(std::move(app));
    ASSERT_NE(live.port(), 0);
    const std::string type = "Content-Type: text/plain; charset=utf-8\r\n",
                      security = "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
                                 "Permissions-Policy: interest-cohort=()\r\n",
                      fallback = configured ? "cache-control: no-store, no-cache, must-revalidate, max-age=0\r\n" : "",
                      end = "Date: *\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
    const std::pair<const char*, std::string> cases[] = {
        {"/plain", "HTTP/1.1 200 OK\r\n" + type + security + "Strict-Transport-Security: max-age=" +
                       (configured ? "5" : "31536000") + "\r\n" + fallback + end},
        {"/own", "HTTP/1.1 200 OK\r\n" + type + "strict-Transport-security: max-age=" + (configured ? "5" : "1") +
                     "\r\n" + security + fallback + end},
    };
    for (const auto& [path, answer] : cases) {
      const std::string got = test::raw_exchange(live.port(), true,
                                                 "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(mask_date(got), answer) << path << (configured ? " configured" : "");
    }
  }
}

}  // namespace
}  // namespace tovek::web
