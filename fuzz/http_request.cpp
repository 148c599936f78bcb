// The bytes a client sends on one connection, read by the listener's own request reader (the
// header limit, the Host rule, the body-framing and target checks, 100-continue, the body limit
// set once the header is in, keep-alive for the next request); then each request through a small
// application's pipeline (routing on decoded segments, parameters, the query, the form guard,
// plain and private cookies, Accept-Language, the WebSocket guard) with every event of the log
// formatted.
//
// The first byte sets how many bytes each read of the connection delivers (0: all at once), so
// that requests also arrive cut at every place a network can cut them.
//
// Properties: every refusal is 400, 414, 431 or 501 (or no answer), every request read routes on a
// path that begins with "/" (or on "*"), and every answer has a status from 100 to 599 and only
// valid header fields. The bytes after the first blank line, read as a chunked
// body, give the same data and end whether they come whole or in pieces.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "log/subscriber.hpp"
#include "rt/as_tuple.hpp"
#include "web/detail/body_framing.hpp"
#include "web/detail/request_reader.hpp"
#include "web/web.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tovek::web;

// A connection: its incoming bytes, `piece` bytes per read (all that is left when 0), then the
// end; what the server writes is dropped. Every operation completes through the executor, as a
// socket's would.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::string_view bytes, std::size_t piece) : ex_(std::move(ex)), rest_(bytes), piece_(piece) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (rest_.empty()) {
            ec = asio::error::eof;
          } else {
            std::size_t want = piece_ == 0 ? rest_.size() : std::min(rest_.size(), piece_);
            n = asio::buffer_copy(b, asio::buffer(rest_.data(), want));
            rest_.remove_prefix(n);
          }
          asio::post(ex_, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          asio::post(ex_, asio::append(std::move(handler), boost::system::error_code(), asio::buffer_size(b)));
        },
        token, buffers);
  }

  // Nothing here waits, so there is nothing to bound.
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}

 private:
  executor_type ex_;
  std::string_view rest_;
  std::size_t piece_;
};
MemoryStream& timed(MemoryStream& s) { return s; }

using Reply = Task<Outcome<Response>>;

std::vector<Route> routes() {
  return {
      {.name = "root",
       .uri = "/",
       .handler = [](Request& r) -> Reply { co_return Response::text(r.host() ? r.host()->to_string() : ""); }},
      {.name = "param",
       .uri = "/p/<key>/<path..>",
       .handler = [](Request& r) -> Reply {
         WEB_TRY(key, r.param("key"));
         WEB_TRY(path, r.segments_path("path"));
         co_return Response::text(key + "|" + path);
       }},
      {.name = "query",
       .uri = "/q?<x>&<rest..>",
       .handler = [](Request& r) -> Reply {
         WEB_TRY(x, r.query_value("x"));
         WEB_TRY(rest, r.query_fields());
         co_return Response::text(x.value_or("-") + std::to_string(rest.size()));
       }},
      {.name = "form",
       .method = Method::Post,
       .uri = "/form",
       .handler = [](Request& r) -> Reply {
         WEB_TRY(fields, r.form());
         co_return Response::text(std::string(fields.first("a").value_or("-")));
       }},
      {.name = "cookies",
       .uri = "/c",
       .handler = [](Request& r) -> Reply {
         WEB_TRY(v, r.query_value("v"));
         auto& jar = r.cookies();
         std::string seen = jar.get("a").value_or("-") + jar.get_private("s").value_or("-");
         if (v) {
           jar.add(Cookie{.name = "a", .value = *v, .path = *v});
           jar.add_private(Cookie{.name = "s", .value = *v});
         } else {
           jar.remove("a");
           jar.remove("s");
         }
         co_return Response::text(seen);
       }},
      {.name = "ws",
       .uri = "/ws",
       .handler = [](Request& r) -> Reply {
         WEB_TRY(ok, r.websocket());
         (void)ok;
         co_return Response::empty(204);
       }},
      {.name = "lang",
       .uri = "/lang",
       .handler = [](Request& r) -> Reply {
         std::string out = r.client_ip() + (r.is_secure() ? " secure" : " plain");
         for (const auto& l : r.accept_languages()) out += " " + l;
         co_return Response::text(out);
       }},
      {.name = "any",
       .uri = "/<path..>",
       .rank = 50,
       .handler = [](Request& r) -> Reply {
         WEB_TRY(segments, r.segments("path"));
         co_return Response::text(std::to_string(segments.size()) + std::string(r.raw_query().value_or("")));
       }},
  };
}

// Limits far below the release defaults, so that inputs of a few kilobytes reach every one.
Settings settings() {
  Settings s;
  s.secret_key.fill(7);
  s.proxy_proto_header = "X-Forwarded-Proto";
  s.limits.header = 2048;
  s.limits.forms.form = 512;
  s.limits.forms.data_form = 3072;
  s.limits.forms.text_part = 256;
  return s;
}

// Every event formatted and cleaned for the console, the lines dropped.
void install_logging() {
  auto filter = tovek::log::Filter::parse("trace");
  std::vector<std::unique_ptr<tovek::log::Layer>> layers;
  layers.push_back(std::make_unique<tovek::log::ConsoleLayer>(
      std::move(*filter), tovek::log::ConsoleWriter("Tovek", [](std::string_view, std::string) {})));
  FUZZ_CHECK(tovek::log::install_subscriber(std::make_unique<tovek::log::Subscriber>(std::move(layers))));
}

template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    thrown = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

struct Fixture {
  asio::io_context io;
  std::optional<Server> server;
  Fixture() {
    install_logging();
    App app(settings());
    app.mount("/", routes());
    auto prepared = run(io, std::move(app).prepare());
    FUZZ_CHECK(prepared);
    server.emplace(std::move(*prepared));
  }
};

void check_answer(const Response& res) {
  FUZZ_CHECK(res.status().code >= 100 && res.status().code <= 599);
  for (const auto& h : res.headers()) FUZZ_CHECK(is_valid_header_name(h.name) && is_valid_header_value(h.value));
}

// The listener's loop over one connection, with the reader and the pipeline it uses.
Task<bool> serve(Server& server, MemoryStream& stream, Peer peer) {
  using tovek::rt::kTuple;
  const Limits& limits = server.settings().limits;
  beast::flat_buffer buffer(limits.header + 8192);
  for (int served = 0; served < 8; ++served) {
    if (buffer.size() == 0) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    RequestReader reader(buffer, limits, peer);
    if (!reader.done()) co_await reader.read(stream);
    ReadRequest read = reader.take();
    if (const Refusal* refused = std::get_if<Refusal>(&read)) {
      if (refused->status)
        FUZZ_CHECK(*refused->status == 400 || *refused->status == 414 || *refused->status == 431 ||
                   *refused->status == 501);
      break;
    }
    IncomingRequest& in = std::get<IncomingRequest>(read);
    Request req(std::move(in.impl));
    FUZZ_CHECK(req.raw_path() == "*" || req.raw_path().starts_with('/'));
    Response res = co_await server.respond(req);
    check_answer(res);
    if (!in.keep_alive) break;
  }
  co_return true;
}

// A chunked body reader that is given `bytes` whole and one given them `piece` bytes more each
// time, as the listener's reads bring them, end alike: with the same data from the same bytes, or
// both refusing them.
void check_chunked_in_pieces(std::string_view bytes, std::size_t piece) {
  ChunkedBody whole(2048, 512);
  ChunkedBody cut(2048, 512);
  std::string whole_body;
  std::string cut_body;
  const std::size_t whole_used = whole.put(bytes, whole_body);
  std::size_t used = 0;
  for (std::size_t end = 0; cut.state() == ChunkedBody::State::More && end < bytes.size();) {
    end = std::min(bytes.size(), end + piece);
    used += cut.put(bytes.substr(used, end - used), cut_body);
  }
  FUZZ_CHECK(whole.state() == cut.state());
  if (whole.state() != ChunkedBody::State::Bad) FUZZ_CHECK(whole_used == used && whole_body == cut_body);
  FUZZ_CHECK(whole_body.size() <= 2048 && whole_used <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  MemoryStream stream(fixture.io.get_executor(), tovek::fuzz::text(data + 1, size - 1), data[0]);
  Peer peer{.address = "192.0.2.1", .port = 40000, .tls = (data[0] & 1) != 0};
  run(fixture.io, serve(*fixture.server, stream, peer));
  const std::string_view bytes = tovek::fuzz::text(data + 1, size - 1);
  if (auto blank = bytes.find("\r\n\r\n"); blank != std::string_view::npos)
    check_chunked_in_pieces(bytes.substr(blank + 4), data[0] == 0 ? 1 : data[0]);
  return 0;
}
