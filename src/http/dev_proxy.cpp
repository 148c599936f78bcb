#include "http/dev_proxy.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "config/config.hpp"
#include "http/session/guards.hpp"
#include "log/log.hpp"
#include "rt/as_tuple.hpp"
#include "rt/connect.hpp"
#include "util/text.hpp"
#include "web/headers.hpp"
#include "web/request.hpp"
#include "web/uri.hpp"
#include "web/url.hpp"

namespace tovek::http::dev_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

using rt::kTuple;
// Pieces of the body as they are passed on.
constexpr std::size_t PIECE = 4096;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;

// The fields that belong to one connection and not to the answer (RFC 9110 section 7.6.1); the
// length is the framework's, which frames the streamed body itself.
constexpr std::array<std::string_view, 8> HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te",
                                                       "trailer",    "transfer-encoding", "upgrade",
                                                       "content-length"};


// The field names that a Connection field lists, in lower case.
std::vector<std::string> connection_options(const ProxyResponse& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (name != "connection") continue;
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t comma = std::min(value.find(',', i), value.size());
      std::string_view token(value.data() + i, comma - i);
      token = text::trim_ows(token);
      if (!token.empty()) out.push_back(text::ascii_lower(token));
      i = comma + 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The request to the development server

struct Target {
  bool tls = false;
  std::string host;         // for name resolution and the TLS server name
  std::string port;         // as the URL has it, for messages
  std::uint16_t port_number = 0;
  std::string host_header;  // host and port as the URL has them
  std::string target;       // origin form: path and query
};

Expected<Target, std::string> parse_target(std::string_view url) {
  auto u = web::parse_absolute_uri(url);
  if (!u) return make_unexpected("invalid URL " + text::quoted(url) + ": " + u.error());
  Target t;
  const std::string scheme = text::ascii_lower(u->scheme());
  if (scheme != "http" && scheme != "https")
    return make_unexpected("the URL " + text::quoted(url) + " is neither http nor https");
  t.tls = scheme == "https";
  t.host = u->host_address();
  if (t.host.empty()) return make_unexpected("the URL " + text::quoted(url) + " names no host");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  // An empty port is port 0, which no server takes; a number past 65535 names no port at all.
  const std::optional<std::uint16_t> number =
      t.port.empty() ? std::optional<std::uint16_t>(0) : web::parse_port(t.port);
  if (!number) return make_unexpected("invalid URL " + text::quoted(url) + ": the port is out of range");
  t.port_number = *number;
  t.host_header = u->encoded_host_and_port();
  t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

// The client context for HTTPS development servers: the system's trusted roots, the peer checked.
asio::ssl::context& client_tls() {
  static auto* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

template <class Stream>
struct Upstream {
  template <class... Args>
  explicit Upstream(Clock::time_point end, Args&&... args) : stream(std::forward<Args>(args)...), deadline(end) {}
  Stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  Clock::time_point deadline;  // of the whole exchange
  std::optional<std::string> broken;  // why the body broke off, once it has
};

template <class Stream>
beast::tcp_stream& tcp_of(Stream& s) {
  return beast::get_lowest_layer(s);
}

// The next piece of the body (at most PIECE bytes), none at its end. A piece is what one read from
// the development server brought (or what was already buffered), so a server that sends slowly is
// seen by the browser as it sends; reading on until PIECE bytes gather would hold that back.
template <class Stream>
web::Task<Expected<std::optional<std::string>, Error>> read_piece(std::shared_ptr<Upstream<Stream>> up) {
  auto& parser = *up->parser;
  std::string piece(PIECE, '\0');
  while (!up->broken && !parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    tcp_of(up->stream).expires_at(up->deadline);
    // A read that brought only framing (a chunk's size line) gives no bytes and goes round again.
    auto [ec, n] = co_await bhttp::async_read_some(up->stream, up->buffer, parser, kTuple);
    if (ec && ec != bhttp::error::need_buffer) up->broken = ec.message();
    // What arrived before a break is passed on first; the break ends the next call.
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      piece.resize(got);
      co_return std::optional<std::string>(std::move(piece));
    }
  }
  if (up->broken) co_return make_unexpected(Error("the development server's body broke off: " + *up->broken));
  co_return std::optional<std::string>();
}

template <class Stream>
web::Task<Expected<ProxyResponse, std::string>> exchange(std::shared_ptr<Upstream<Stream>> up, const Target& t,
                                                         Clock::time_point answer_by) {
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, t.target, 11};
  request.set(bhttp::field::host, t.host_header);
  request.set(bhttp::field::connection, "close");
  tcp_of(up->stream).expires_at(answer_by);
  if (auto [ec, n] = co_await bhttp::async_write(up->stream, request, kTuple); ec)
    co_return make_unexpected("cannot send the request: " + ec.message());
  // Interim answers (1xx) carry nothing for the browser; the final answer follows them.
  for (;;) {
    up->parser.emplace();
    up->parser->header_limit(HEADER_LIMIT);
    up->parser->body_limit(boost::none);  // streamed, never held whole
    tcp_of(up->stream).expires_at(answer_by);
    if (auto [ec, n] = co_await bhttp::async_read_header(up->stream, up->buffer, *up->parser, kTuple); ec)
      co_return make_unexpected("no answer: " + ec.message());
    if (up->parser->get().result_int() / 100 != 1) break;
  }
  const auto& head = up->parser->get();
  ProxyResponse r;
  r.status = static_cast<std::uint16_t>(head.result_int());
  for (const auto& field : head) r.headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));
  if (auto length = up->parser->content_length()) r.length = *length;
  r.body = [up] { return read_piece(up); };
  co_return r;
}

web::Task<Expected<ProxyResponse, std::string>> fetch(const std::string& url, const Timeouts& timeouts) {
  auto target = parse_target(url);
  if (!target) co_return make_unexpected(target.error());
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + timeouts.total;
  const Clock::time_point answer_by = std::min(end, start + timeouts.answer);
  const Clock::time_point connected_by = std::min(answer_by, start + timeouts.connect);

  auto socket = co_await rt::connect_tcp(target->host, target->port_number, connected_by);
  if (!socket) {
    const rt::ConnectError& e = socket.error();
    if (e.step == rt::ConnectError::Step::Resolve) co_return make_unexpected("cannot resolve " + target->host + ": " + e.text);
    // A deadline that passed reads as the stream words one, as in every later step of the exchange.
    const std::string why = e.kind == rt::ConnectError::Kind::TimedOut
                                ? beast::error_code(beast::error::timeout).message()
                                : e.text;
    co_return make_unexpected(fmt::format("cannot connect to {}:{}: {}", target->host, target->port, why));
  }
  beast::tcp_stream tcp(std::move(*socket));

  if (!target->tls) {
    auto up = std::make_shared<Upstream<beast::tcp_stream>>(end, std::move(tcp));
    co_return co_await exchange(std::move(up), *target, answer_by);
  }
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto up = std::make_shared<Upstream<TlsStream>>(end, std::move(tcp), client_tls());
  if (!SSL_set_tlsext_host_name(up->stream.native_handle(), target->host.c_str()))
    co_return make_unexpected("cannot name the TLS server " + target->host);
  up->stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  tcp_of(up->stream).expires_at(connected_by);
  if (auto [ec] = co_await up->stream.async_handshake(asio::ssl::stream_base::client, kTuple); ec)
    co_return make_unexpected("TLS handshake with " + target->host + " failed: " + ec.message());
  co_return co_await exchange(std::move(up), *target, answer_by);
}

// ---------------------------------------------------------------------------------------------
// The routes

// The kind segment: it names a development bundle when it contains "tovek-".
web::Outcome<std::string> dev_proxy_location(const web::Request& req) {
  auto kind = req.param("kind");
  if (!kind) return kind;
  if (kind->find("tovek-") == std::string::npos) {
    TLOG_TRACE(LOG_TARGET, "Not dev proxy route.");
    return web::forward(web::status::UnprocessableEntity);
  }
  return kind;
}

// The path segments, each kept as the framework decoded it and joined with "/".
web::Outcome<std::vector<std::string>> path_parts(const web::Request& req) {
  auto path = req.segments_path("path");
  if (!path) return path.declined();
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(*path)) parts.push_back(part.string());
  return parts;
}

std::string joined(const std::vector<std::string>& parts, bool encode) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += encode ? web::encode_component(p) : p;
  }
  return out;
}

web::Task<web::Outcome<web::Response>> noauth_handler(web::Request& req) {
  WEB_TRY(unauthenticated, co_await session::UnauthenticatedSession::from_request(req));
  (void)unauthenticated;
  WEB_TRY(kind, dev_proxy_location(req));
  WEB_TRY(parts, path_parts(req));
  // Put in as they are: the redirect helper refuses a target that is not a valid URI reference.
  co_return web::redirect_found("/login?return_url=/" + kind + "/" + joined(parts, false) + "?auth=true");
}

web::Task<web::Outcome<web::Response>> proxy_handler(web::Request& req, const config::ConfigStore& store,
                                                     Timeouts timeouts) {
  WEB_TRY(kind, dev_proxy_location(req));
  WEB_TRY(parts, path_parts(req));
  auto proxy = config::config_get(store, "proxy");
  if (!proxy || !(*proxy)->as_string()) co_return web::error(web::status::NotFound);
  std::string base = *(*proxy)->as_string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Segments are put in encoded, so a decoded "?", "#" or blank stays part of its segment.
  std::string path = joined(parts, true);
  if (!path.empty() && req.raw_path().ends_with('/')) path += "/index.html";
  const std::string url = base + "/" + web::encode_component(kind) + "/" + path;
  TLOG_DEBUG(LOG_TARGET, "proxy url: {}", url);
  auto answer = co_await fetch(url, timeouts);
  if (!answer) {
    TLOG_ERROR(LOG_TARGET, "Failed to proxy request.");
    TLOG_DEBUG(LOG_TARGET, "Failed to proxy request: {}", answer.error());
    co_return web::error(web::status::ServiceUnavailable);
  }
  co_return respond(std::move(*answer));
}

}  // namespace

web::Outcome<web::Response> respond(ProxyResponse answer) {
  web::Response out(web::Status::is_known(answer.status) ? web::Status(answer.status)
                                                         : web::status::InternalServerError);
  const std::vector<std::string> options = connection_options(answer);
  for (const auto& [name, value] : answer.headers) {
    if (auto at = text::find_not_visible_ascii(value)) {
      TLOG_ERROR(LOG_TARGET, "Failed to parse proxied header value.");
      TLOG_TRACE(LOG_TARGET, "Failed to parse proxied header value: value = {}", text::quoted(value));
      TLOG_DEBUG(LOG_TARGET, "Failed to parse proxied header value: invalid byte 0x{:02x} at offset {} of {}",
                 static_cast<unsigned char>(value[*at]), *at, name);
      return web::error(web::status::InternalServerError);
    }
    if (std::find(HOP_BY_HOP.begin(), HOP_BY_HOP.end(), name) != HOP_BY_HOP.end() ||
        std::find(options.begin(), options.end(), name) != options.end())
      continue;
    // Each cookie is its own field; folding or replacing them would lose all but one.
    if (name == "set-cookie")
      out.add_header(name, value);
    else
      out.set_header(name, value);
  }
  out.set_body(web::StreamBody{std::move(answer.body), answer.length});
  return out;
}

web::Route dev_proxy_noauth() {
  return web::Route{.name = "dev_proxy_noauth", .method = web::Method::Get, .uri = "/<kind>/<path..>?auth=true",
                    .rank = 100, .handler = noauth_handler};
}

web::Route dev_proxy_route(const config::ConfigStore& store, Timeouts timeouts) {
  return web::Route{.name = "dev_proxy_route", .method = web::Method::Get, .uri = "/<kind>/<path..>", .rank = 101,
                    .handler = [&store, timeouts](web::Request& req) { return proxy_handler(req, store, timeouts); }};
}

web::Route dev_proxy_route() { return dev_proxy_route(config::config()); }

}  // namespace tovek::http::dev_proxy
