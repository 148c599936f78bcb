// The bytes a client sends on one connection, read the way the listener reads them: Beast's
// parser with the listener's header limit, the Host rule, the body limit set once the header is
// in, keep-alive for the next request; then each request through a small application's pipeline
// (routing on decoded segments, parameters, the query, the form guard, plain and private cookies,
// Accept-Language, the WebSocket guard) with every event of the log formatted.
//
// The first byte sets how many bytes each read of the connection delivers (0: all at once), so
// that requests also arrive cut at every place a network can cut them.
//
// Properties: every answer has a status from 100 to 599 and only valid header fields.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "fuzz_support.hpp"
#include "log/subscriber.hpp"
#include "web/request_impl.hpp"
#include "web/web.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace tovek::web;

// A connection's incoming bytes, `piece` bytes per read (all that is left when 0), then the end.
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    std::size_t want = piece_ == 0 ? rest_.size() : std::min(rest_.size(), piece_);
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), want));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

using Reply = Task<Outcome<Response>>;

std::vector<Route> routes() {
  return {
      {.name = "root", .uri = "/", .handler = [](Request& r) -> Reply { co_return Response::text(r.host_text()); }},
      {.name = "param",
       .uri = "/p/<key>/<path..>",
       .handler = [](Request& r) -> Reply {
         WEB_TRY(key, r.param("key"));
         WEB_TRY(path, r.segments_path("path"));
         co_return Response::text(key + "|" + path.string());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const Settings& s = fixture.server->settings();
  const Limits& limits = s.limits;
  MemoryStream stream(tovek::fuzz::text(data + 1, size - 1), data[0]);
  beast::flat_buffer buffer(limits.header + 8192);

  for (int served = 0; served < 8; ++served) {
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      std::size_t n = stream.read_some(buffer.prepare(4096), ec);
      if (ec) break;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer, parser, ec);
    if (ec) break;  // 431 or 400 without the pipeline, or a closed connection

    auto& head = parser.get();
    auto hosts = head.count(http::field::host);
    auto host = head[http::field::host];
    if (hosts > 1 || (hosts == 0 && head.version() >= 11) ||
        (hosts == 1 && !parse_host(std::string_view(host.data(), host.size()))))
      break;
    bool keep_alive = head.keep_alive();
    bool truncated = false;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limits.forms.data_form) {
        truncated = true;
        keep_alive = false;
      } else {
        parser.body_limit(limits.forms.data_form + 1);
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::body_limit) {
          truncated = true;
          keep_alive = false;
        } else if (ec) {
          break;
        }
      }
    }

    auto impl = std::make_unique<Request::Impl>();
    impl->msg = parser.release();
    if (truncated) impl->msg.body().clear();
    impl->truncated = truncated;
    impl->peer = Peer{.address = "192.0.2.1", .port = 40000, .tls = (data[0] & 1) != 0};
    impl->adopt_message();
    Request req(std::move(impl));
    Response res = run(fixture.io, fixture.server->respond(req));
    check_answer(res);
    if (!keep_alive) break;
  }
  return 0;
}
