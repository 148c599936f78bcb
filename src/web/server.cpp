// The listener: accepting on every worker, one coroutine per connection on the worker that accepted
// it, HTTP/1.1 with keep-alive, bounded reads, TLS with a context picked per connection and the
// WebSocket hand-off.
// Answers are written by web/response_writer; the connections are kept in web/connection_registry,
// which also closes them at the shutdown.
//
// A connection costs coroutine frames and its buffers, never a thread: every wait (for the next
// request, for headers, for a body, for a write) is bounded by a time-out on the socket, so a slow
// or vanished client only loses its own connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "log/log.hpp"
#include "util/unique_fd.hpp"
#include "web/app_core.hpp"
#include "web/body_framing.hpp"
#include "web/connection_registry.hpp"
#include "web/request_impl.hpp"
#include "web/request_target.hpp"
#include "web/response_writer.hpp"
#include "web/server.hpp"
#include "web/shutdown_state.hpp"
#include "web/websocket_impl.hpp"

namespace tovek::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Whether a failed read is the parser's refusal of what came, which the client hears about as a
// 400. Any other failure (the transport's end or reset, a time-out) leaves nobody to answer.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Closes `acceptor`; spawned on the acceptor's own executor, since an acceptor is not to be used
// from two threads at once.
Task<void> close_acceptor(std::shared_ptr<tcp::acceptor> acceptor) {
  beast::error_code ignored;
  acceptor->close(ignored);
  co_return;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(std::shared_ptr<const App::Core> c) : core(std::move(c)) {}

  std::shared_ptr<const App::Core> core;
  ShutdownHandle shutdown;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> launched{false};
  TlsContext start_tls;
  ConnectionContexts contexts;  // none: each connection on a strand of the accepting executor

  ConnectionRegistry connections;

  Task<Expected<void, Error>> run();
  Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool own_strands);
  Task<void> serve(std::shared_ptr<Connection> c, tcp::socket socket, tcp::endpoint from);
  template <class Stream>
  Task<void> session(std::shared_ptr<Connection> c, Stream& stream, Peer peer);

  // How a connection goes on after one exchange: to the next request; closed (after reading for a
  // moment what the client may still send of a body that was not read); or handed to a WebSocket
  // handler, which has finished with it.
  enum class Exchange : unsigned char { KeepGoing, Close, CloseDraining, Upgraded };
  template <class Stream>
  Task<Exchange> exchange(Connection& c, Stream& stream, beast::flat_buffer& buffer, const Peer& peer);
};

template <class Stream>
Task<void> Server::Impl::session(std::shared_ptr<Connection> c, Stream& stream, Peer peer) {
  const Settings& settings = core->settings;
  const Limits& limits = settings.limits;
  auto& tcp = timed(stream);
  beast::flat_buffer buffer(limits.header + 8192);
  bool first = true;
  bool drain = false;

  for (;;) {
    if (c->stopping) break;
    // Idle until the next request begins (the first one must begin within the header time-out).
    if (buffer.size() == 0) {
      c->enter(Connection::Phase::Idle);
      tcp.expires_after(first ? limits.header_timeout : limits.keep_alive);
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        // A connection between requests holds no buffer: it waits for data before it takes one.
        buffer.shrink_to_fit();
        auto [wec] = co_await stream.async_wait_readable(kTuple);
        if (wec || c->stopping) break;
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec || c->stopping) break;
      buffer.commit(n);
    }
    first = false;
    c->enter(Connection::Phase::Reading);

    const Exchange next = co_await exchange(*c, stream, buffer, peer);
    if (next == Exchange::Upgraded) co_return;
    drain = next == Exchange::CloseDraining;
    if (next != Exchange::KeepGoing) break;
  }
  c->enter(Connection::Phase::Done);
  if (c->socket) co_await close_gracefully(stream, drain);
}

// One request and its answer, from the head's first bytes in `buffer` on. Its own coroutine, so
// that the parser, the request and the answer take memory only while a request is under way: an
// idle connection keeps the small frame of the session loop alone.
template <class Stream>
Task<Server::Impl::Exchange> Server::Impl::exchange(Connection& c, Stream& stream, beast::flat_buffer& buffer,
                                                    const Peer& peer) {
  const Settings& settings = core->settings;
  const Limits& limits = settings.limits;
  auto& tcp = timed(stream);
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header));
  // The body limit is set once the header is in: a declared length over it must not fail the
  // header read, since the route (its form guard) answers such a request.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  tcp.expires_after(limits.header_timeout);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) {
    if (c.cancelled) co_return Exchange::Close;
    if (hec == http::error::header_limit || hec == http::error::buffer_overflow) {
      TLOG_DEBUG("web::request", "Request header over {} bytes from {}.", limits.header, peer.address);
      co_await write_plain_error(stream, 431, settings);
    } else if (is_parse_error(hec) && hec != http::error::end_of_stream) {
      TLOG_DEBUG("web::request", "Malformed request from {}: {}", peer.address, hec.message());
      co_await write_plain_error(stream, 400, settings);
    }
    co_return Exchange::Close;
  }

  auto& head = parser.get();
  // HTTP/1.1 requires exactly one valid Host field: two could route one way and be read
  // another, and a value that is no host is no request to answer.
  {
    auto hosts = head.count(http::field::host);
    auto host = head[http::field::host];
    bool bad = hosts > 1 || (hosts == 0 && head.version() >= 11) ||
               (hosts == 1 && !parse_host(std::string_view(host.data(), host.size())));
    if (bad) {
      TLOG_DEBUG("web::request", "Request from {} with a missing, repeated or invalid Host field.", peer.address);
      co_await write_plain_error(stream, 400, settings);
      co_return Exchange::Close;
    }
  }
  // A target in no form this server takes, or a body whose end the request does not say in the
  // one way both the parser and every proxy in front agree on, is answered and the connection
  // closed: nothing after such a head is ever read as a request.
  {
    std::vector<std::string_view> codings;
    for (auto it = head.find(http::field::transfer_encoding);
         it != head.end() && it->name() == http::field::transfer_encoding; ++it)
      codings.emplace_back(it->value().data(), it->value().size());
    const Framing framing = check_framing(head.version(), codings, head.count(http::field::content_length) > 0);
    const auto target = head.target();
    const bool target_ok =
        parse_request_target(parse_method(std::string_view(head.method_string().data(), head.method_string().size())),
                             std::string_view(target.data(), target.size()))
            .has_value();
    if (framing != Framing::Ok || !target_ok) {
      TLOG_DEBUG("web::request", "Request from {} refused: {}.", peer.address,
                 !target_ok ? "a target in no accepted form" : "its body framing is ambiguous");
      co_await write_plain_error(stream, target_ok && framing == Framing::Unsupported ? 501 : 400, settings);
      // A body may be on its way: reading it for a moment lets the answer arrive before the close.
      const bool body_coming = !codings.empty() || head.count(http::field::content_length) > 0;
      co_return body_coming ? Exchange::CloseDraining : Exchange::Close;
    }
  }
  bool keep_alive = head.keep_alive();
  bool truncated = false;
  if (!parser.is_done()) {
    auto length = parser.content_length();
    if (length && *length > limits.forms.data_form) {
      // Over every limit: do not read it. The route sees a truncated body (413 from the form
      // guard) and the connection closes after the answer.
      truncated = true;
      keep_alive = false;
    } else {
      parser.body_limit(limits.forms.data_form + 1);
      auto expect = head[http::field::expect];
      if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp.expires_after(limits.write_timeout);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (cec) co_return Exchange::Close;
      }
      tcp.expires_after(limits.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec == http::error::body_limit) {
        truncated = true;
        keep_alive = false;
      } else if (bec) {
        if (!c.cancelled && is_parse_error(bec) && bec != http::error::partial_message)
          co_await write_plain_error(stream, 400, settings);
        co_return Exchange::Close;
      }
    }
  }

  c.enter(Connection::Phase::Busy);
  tcp.expires_never();
  auto impl = std::make_unique<Request::Impl>();
  impl->msg = parser.release();
  if (truncated) impl->msg.body().clear();
  impl->truncated = truncated;
  impl->peer = peer;
  impl->adopt_message();
  Request req(std::move(impl));

  Response res;
  {
    std::exception_ptr thrown;
    try {
      res = co_await core->dispatch(req, shutdown);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      TLOG_ERROR("web", "The request pipeline threw; answering 500.");
      res = default_response(500);
    }
  }
  if (c.cancelled || !tcp.socket().is_open()) co_return Exchange::Close;

  if (res.is_websocket()) {
    if (!req.websocket()) {
      TLOG_ERROR("web", "Route {} answered a WebSocket channel to a request that is no upgrade.", req.route_name());
      res = default_response(500);
    } else {
      WsHandler handler = std::move(std::get<WebSocketBody>(res.body()).handler);
      std::unique_ptr<WsStream::Impl> ws_impl = make_ws_impl(std::move(stream));
      ws_impl->peer = peer.address;
      c.socket = &ws_impl->socket();
      auto accepted = co_await ws_impl->accept(req.impl().msg, res.headers());
      if (!accepted) {
        TLOG_DEBUG("web::request", "WebSocket handshake with {} failed: {}", peer.address, accepted.error().message);
        c.socket = nullptr;
        co_return Exchange::Upgraded;
      }
      c.enter(Connection::Phase::WebSocket);
      WsStream ws(std::move(ws_impl));
      // An upgraded connection may live for days: it keeps nothing of its request (the stream
      // reads with a buffer of its own).
      {
        Request done_request = std::move(req);
        Response done_response = std::move(res);
      }
      buffer.clear();
      buffer.shrink_to_fit();
      std::exception_ptr thrown;
      try {
        co_await handler(ws, shutdown);
      } catch (...) {
        thrown = std::current_exception();
      }
      if (thrown) TLOG_ERROR("web", "A WebSocket handler threw.");
      ws.close_raw();
      c.socket = nullptr;
      co_return Exchange::Upgraded;
    }
  }

  keep_alive = keep_alive && !c.stopping;
  const bool ok = co_await write_response(stream, req, res, keep_alive, settings);
  if (ok && keep_alive) co_return Exchange::KeepGoing;
  co_return ok && truncated ? Exchange::CloseDraining : Exchange::Close;
}

Task<void> Server::Impl::serve(std::shared_ptr<Connection> c, tcp::socket socket, tcp::endpoint from) {
  Peer peer;
  {
    auto addr = from.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    peer.address = addr.to_string();
    peer.port = from.port();
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
  }
  try {
    if (!core->settings.tls) {
      beast::tcp_stream stream(std::move(socket));
      c->socket = &stream.socket();
      co_await session(c, stream, peer);
      c->socket = nullptr;
    } else {
      peer.tls = true;
      // The context is chosen now, just before the handshake; the SSL object keeps its own
      // reference, so a context replaced meanwhile stays alive for this connection.
      TlsContext ctx = start_tls;
      if (core->tls_selector) {
        if (auto picked = co_await core->tls_selector(); picked && *picked) ctx = std::move(*picked);
      }
      SSL* ssl = SSL_new(ctx.native());
      if (!ssl) {
        TLOG_ERROR("web", "Cannot create a TLS session for {}.", peer.address);
      } else {
        TlsStream stream(std::move(socket), ssl);
        c->socket = &stream.socket();
        stream.expires_after(core->settings.limits.tls_handshake_timeout);
        auto [ec] = co_await stream.async_handshake(kTuple);
        if (ec) {
          TLOG_DEBUG("web::request", "TLS handshake with {} failed: {}", peer.address, ec.message());
          beast::error_code ignored;
          if (c->socket) c->socket->close(ignored);
        } else if (!c->stopping) {
          co_await session(c, stream, peer);
        } else {
          co_await close_gracefully(stream, false);
        }
        c->socket = nullptr;
      }
    }
  } catch (const std::exception& e) {
    TLOG_ERROR("web", "Connection from {} ended by an exception: {}", peer.address, e.what());
    c->socket = nullptr;
  }
  connections.remove(c);
}

Task<void> Server::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool own_strands) {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor->get_executor());
  while (acceptor->is_open()) {
    // The connection's home: the accepting context itself, or else a strand of the acceptor's executor.
    asio::any_io_executor home = own_strands ? asio::any_io_executor(asio::make_strand(acceptor->get_executor()))
                                             : acceptor->get_executor();
    tcp::endpoint from;
    auto [ec, accepted] = co_await acceptor->async_accept(home, from, kTuple);
    tcp::socket socket(std::move(accepted));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      // Out of descriptors and the like: the listener goes on after a pause.
      TLOG_WARN("web", "Accepting a connection failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    auto c = std::make_shared<Connection>(home);
    if (!connections.add(c)) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(home, serve(c, std::move(socket), from), asio::detached);
  }
}

Task<Expected<void, Error>> Server::Impl::run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const Settings& settings = core->settings;

  beast::error_code ec;
  auto address = asio::ip::make_address(settings.address, ec);
  if (ec) co_return make_unexpected(Error("invalid listen address " + settings.address + ": " + ec.message()));
  if (settings.tls) {
    auto ctx = TlsContext::from_settings(*settings.tls);
    if (!ctx) co_return make_unexpected(Error::wrap("cannot build the TLS configuration", ctx.error()));
    start_tls = std::move(*ctx);
  }

  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint endpoint(address, settings.port);
  std::string where = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                      std::to_string(settings.port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return make_unexpected(Error("cannot listen on " + where + ": " + ec.message()));
  port.store(acceptor->local_endpoint().port());

  // One acceptor per context, each on its own descriptor of the one listening socket: every
  // context waits for connections itself and serves those it accepts, instead of one thread
  // accepting them all and waking another for half of them.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  if (contexts.empty()) {
    acceptors.push_back(acceptor);
  } else {
    for (asio::io_context* context : contexts) {
      auto own = std::make_shared<tcp::acceptor>(context->get_executor());
      UniqueFd fd(::fcntl(acceptor->native_handle(), F_DUPFD_CLOEXEC, 0));
      if (!fd.valid())
        ec.assign(errno, boost::system::system_category());
      else if (own->assign(endpoint.protocol(), fd.get(), ec); !ec)
        fd.release();  // the acceptor owns it now
      if (ec) {
        beast::error_code ignored;
        for (auto& a : acceptors) a->close(ignored);
        acceptor->close(ignored);
        co_return make_unexpected(Error("cannot listen on " + where + ": " + ec.message()));
      }
      acceptors.push_back(std::move(own));
    }
    acceptor->close(ec);
  }
  TLOG_INFO("web", "Listening on {} ({}).", where, settings.tls ? "TLS" : "plain");

  {
    Server server(self);
    for (Hook* h : core->launch_hooks) h->on_launch(server);
  }
  for (auto& a : acceptors) asio::co_spawn(a->get_executor(), accept_loop(a, contexts.empty()), asio::detached);

  co_await shutdown.wait();
  TLOG_INFO("web", "Shutting down the listener on {}.", where);
  // The listening socket is gone once the last of its descriptors is closed.
  for (auto& a : acceptors) co_await asio::co_spawn(a->get_executor(), close_acceptor(a), asio::use_awaitable);
  {
    Server server(self);
    for (Hook* h : core->shutdown_hooks) h->on_shutdown(server);
  }

  co_await connections.shut_down(settings.shutdown);
  TLOG_INFO("web", "Listener on {} stopped.", where);
  co_return Expected<void, Error>{};
}

Server make_server(std::shared_ptr<const App::Core> core) { return Server(std::make_shared<Server::Impl>(std::move(core))); }

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

ShutdownHandle Server::shutdown_handle() const { return impl_->shutdown; }
std::uint16_t Server::local_port() const { return impl_->port.load(); }
const Settings& Server::settings() const { return impl_->core->settings; }

Task<Expected<void, Error>> Server::launch(ConnectionContexts contexts) {
  if (impl_->launched.exchange(true)) co_return make_unexpected(Error("the server was launched already"));
  impl_->contexts = std::move(contexts);
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, impl_->run(), asio::use_awaitable);
}

Task<Response> Server::respond(Request& req) { co_return co_await impl_->core->dispatch(req, impl_->shutdown); }

}  // namespace tovek::web
