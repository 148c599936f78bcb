// The listener: accepting on every worker, one coroutine per connection on the worker that accepted
// it, HTTP/1.1 with keep-alive, bounded reads, TLS with a context picked per connection and the
// WebSocket hand-off.
// Answers are written by web/response_writer; the connections are kept in web/connection_registry,
// which also closes them at the shutdown.
//
// A connection costs coroutine frames and its buffers while a request is under way, never a
// thread; between requests it keeps neither, only its stream and a wait on the socket, plain and
// TLS alike. Every wait (for the next request, for headers, for a body, for a write) is bounded by a
// time-out on the socket, so a slow or vanished client only loses its own connection.

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "rt/as_tuple.hpp"
#include "util/error.hpp"
#include "web/detail/app_core.hpp"
#include "web/detail/caught.hpp"
#include "web/detail/connection_registry.hpp"
#include "web/detail/listening.hpp"
#include "web/detail/request_impl.hpp"
#include "web/detail/request_reader.hpp"
#include "web/detail/response_writer.hpp"
#include "web/detail/shutdown_state.hpp"
#include "web/detail/websocket_impl.hpp"
#include "web/server.hpp"

namespace tovek::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using rt::kTuple;

// Closes `acceptor`; spawned on the acceptor's own executor, since an acceptor is not to be used
// from two threads at once.
Task<void> close_acceptor(std::shared_ptr<ListeningSocket> acceptor) {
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
  // The open connections of each context, by the index of `contexts`.
  std::unique_ptr<std::atomic<std::size_t>[]> open_on;

  ConnectionRegistry connections;

  Task<Expected<void, Error>> run();
  Task<void> accept_loop(std::shared_ptr<ListeningSocket> acceptor, std::optional<std::size_t> own);
  // Chooses where a connection the worker `own` took is served, and counts it there.
  std::size_t home_of(std::size_t own);
  std::mutex spreading;  // makes each choice and its count one step
  Task<void> serve(std::shared_ptr<Connection> c, tcp::socket socket, tcp::endpoint from,
                   std::optional<std::size_t> worker);

  // A connection's place in the listener: its registry entry and its worker's count. leave()
  // gives them back when the connection has ended, the count first: once the registry is empty
  // the listener may end and take this object with it. Destroyed without leave() (the executor
  // torn down under a connection that outlived the shutdown), it touches nothing of the listener.
  struct Tenure {
    Impl* impl;
    std::shared_ptr<Connection> c;  // none once moved on
    std::optional<std::size_t> worker;
    Tenure(Impl* i, std::shared_ptr<Connection> conn, std::optional<std::size_t> w)
        : impl(i), c(std::move(conn)), worker(w) {}
    Tenure(Tenure&&) noexcept = default;
    void leave();
  };
  // All that a connection keeps between its requests, on the heap: a connection waiting for its
  // next request is this object and the wait's handler, no coroutine.
  template <class Stream>
  struct Live : Tenure {
    Live(Tenure t, Stream s, Peer p) : Tenure(std::move(t)), stream(std::move(s)), peer(std::move(p)) {}
    ~Live() {
      if (c) {
        c->socket = nullptr;
        c->tls = nullptr;
      }
    }
    Stream stream;
    Peer peer;
  };
  // The connection is ready for its first request, which must begin within the header time-out.
  template <class Stream>
  void ready(std::unique_ptr<Live<Stream>> live);
  // Waits for the next request with no coroutine: the socket's readability starts the session.
  template <class Stream>
  void park(std::unique_ptr<Live<Stream>> live);
  // Runs the connection's requests from a wait that parked it and ended with `woke`.
  template <class Stream>
  Task<void> session(std::unique_ptr<Live<Stream>> live, beast::error_code woke);
  // The connection is over: its socket closes, then its tenure is given back.
  template <class Stream>
  static void end(std::unique_ptr<Live<Stream>> live);

  // How a session that does not park ends: closed (by the lingering close when the client may
  // still be sending bytes that were not read: a body over the limits, or whatever follows a
  // refused head); or handed to a WebSocket handler, which has finished with the connection.
  enum class Ending : unsigned char { Close, CloseLingering, Upgraded };
  // The WebSocket's part of a session, from the request and the answer that upgrade it.
  template <class Stream>
  Task<void> upgrade(Connection& c, Stream& stream, beast::flat_buffer& buffer, Request& req, Response& res);
};

void Server::Impl::Tenure::leave() {
  if (!c) return;
  if (worker) impl->open_on[*worker].fetch_sub(1, std::memory_order_relaxed);
  impl->connections.remove(std::exchange(c, nullptr));
}

template <class Stream>
void Server::Impl::end(std::unique_ptr<Live<Stream>> live) {
  live->c->socket = nullptr;
  live->c->tls = nullptr;
  Tenure tenure(std::move(*live));
  live.reset();
  tenure.leave();
}

template <class Stream>
void Server::Impl::ready(std::unique_ptr<Live<Stream>> live) {
  live->c->enter(Connection::Phase::Idle);
  timed(live->stream).expires_after(core->settings.limits.header_timeout);
  park(std::move(live));
}

template <class Stream>
void Server::Impl::park(std::unique_ptr<Live<Stream>> live) {
  Stream& stream = live->stream;
  const bool now = live->c->stopping || stream.has_pending();
  // The handler is the only part of an idle connection that is not its own state: it holds no
  // more than the connection (which knows its listener).
  auto wake = [live = std::move(live)](beast::error_code ec) mutable {
    auto ex = live->stream.get_executor();
    Impl* impl = live->impl;
    asio::co_spawn(ex, impl->session(std::move(live), ec), asio::detached);
  };
  // Bytes the stream holds already wake no wait on the socket, and a connection the shutdown has
  // reached waits for nothing: either goes on at once.
  if (now)
    asio::post(stream.get_executor(), asio::append(std::move(wake), beast::error_code()));
  else
    stream.wait_readable(std::move(wake));
}

// Each exchange (a request and its answer, from the head's first bytes in the buffer on: read,
// dispatch, then upgrade or write) runs in this frame, the reader's phases too, which wait in a
// coroutine of their own only for what the buffer does not hold yet: a coroutine for each exchange
// would cost every request a frame. The parser, the request and the answer live for their
// exchange only, and the frame while requests are under way: the connection parks without it.
template <class Stream>
Task<void> Server::Impl::session(std::unique_ptr<Live<Stream>> live, beast::error_code woke) {
  Connection& c = *live->c;
  Stream& stream = live->stream;
  const Settings& settings = core->settings;
  const Limits& limits = settings.limits;
  Ending ending = Ending::Close;
  try {
    beast::flat_buffer buffer(limits.header + 8192);
    for (;;) {
      // The next request has begun: its first bytes are in the buffer behind the last one, or
      // (at the start, since an empty buffer after an exchange parks) readable now.
      if (buffer.size() == 0) {
        if (woke || c.stopping) break;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
        if (ec || c.stopping) break;
        buffer.commit(n);
      }
      c.enter(Connection::Phase::Reading);
      RequestReader reader(buffer, limits, live->peer);
      if (!reader.done()) co_await reader.read(stream);
      ReadRequest read = reader.take();
      if (const Refusal* refused = std::get_if<Refusal>(&read)) {
        if (c.cancelled || !refused->status) break;
        co_await write_plain_error(stream, *refused->status, settings);
        ending = Ending::CloseLingering;
        break;
      }
      IncomingRequest& in = std::get<IncomingRequest>(read);

      c.enter(Connection::Phase::Busy);
      timed(stream).expires_never();
      Request req(std::move(in.impl));
      // The pipeline's answer; none when it threw (the request is answered 500). Caught here, not
      // through caught(), whose frame every request would pay for.
      std::optional<Response> answer;
      std::exception_ptr thrown;
      try { answer.emplace(co_await core->dispatch(req, shutdown)); } catch (...) { thrown = std::current_exception(); }
      if (thrown) TLOG_ERROR("web", "The request pipeline threw; answering 500: {}", what_of(thrown));
      if (c.cancelled || !timed(stream).socket().is_open()) break;

      // The pipeline's answers go out with the listener's fixed fields; the page that stands in
      // for one it could not give has only its own.
      const FixedFields* fixed = &core->fixed_fields;
      if (!answer) {
        answer.emplace(default_response(500));
        fixed = nullptr;
      }
      Response& res = *answer;
      if (res.is_websocket()) {
        if (req.websocket()) {
          co_await upgrade(c, stream, buffer, req, res);
          ending = Ending::Upgraded;
          break;
        }
        TLOG_ERROR("web", "Route {} answered a WebSocket channel to a request that is no upgrade.", req.route_name());
        res = default_response(500);
        fixed = nullptr;
      }
      const bool keep_alive = in.keep_alive && !c.stopping;
      const bool ok = co_await write_response(stream, req, res, keep_alive, settings, fixed);
      if (!ok || !keep_alive) {
        if (ok && in.truncated) ending = Ending::CloseLingering;
        break;
      }
      if (buffer.size() == 0) {
        if (c.stopping) break;
        c.enter(Connection::Phase::Idle);
        timed(stream).expires_after(limits.keep_alive);
        park(std::move(live));
        co_return;
      }
    }
    if (ending != Ending::Upgraded) {
      c.enter(Connection::Phase::Done);
      if (c.socket) co_await close_gracefully(stream, ending == Ending::CloseLingering, limits.linger);
    }
  } catch (const std::exception& e) {
    if (live) TLOG_ERROR("web", "Connection from {} ended by an exception: {}", live->peer.address, e.what());
  }
  if (live) end(std::move(live));
}

// Hands the connection to the WebSocket handler that `res` carries, once the handshake is
// answered. The stream moves into the WebSocket; the connection is over when the handler ends.
template <class Stream>
Task<void> Server::Impl::upgrade(Connection& c, Stream& stream, beast::flat_buffer& buffer, Request& req,
                                 Response& res) {
  WsHandler handler = std::move(std::get<WebSocketBody>(res.body()).handler);
  std::unique_ptr<WsStream::Impl> ws_impl = make_ws_impl(std::move(stream));
  ws_impl->peer = req.peer().address;
  ws_impl->linger = core->settings.limits.linger;
  ws_impl->connection = &c;
  c.socket = &ws_impl->socket();
  const auto ahead = buffer.data();
  auto accepted = co_await ws_impl->accept(req, res, core->fixed_fields,
                                           std::string(static_cast<const char*>(ahead.data()), ahead.size()));
  if (!accepted) {
    TLOG_DEBUG("web::request", "WebSocket handshake with {} failed: {}", req.peer().address, accepted.error().message);
    c.socket = nullptr;
    co_return;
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
  if (auto ran = co_await caught([&] { return handler(ws, shutdown); }); !ran)
    TLOG_ERROR("web", "A WebSocket handler threw: {}", ran.error());
  co_await ws.close_lingering();
  c.socket = nullptr;
}

namespace {

Peer peer_of(const tcp::endpoint& from) {
  Peer peer;
  auto addr = from.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  peer.address = addr.to_string();
  peer.port = from.port();
  return peer;
}

}  // namespace

Task<void> Server::Impl::serve(std::shared_ptr<Connection> c, tcp::socket socket, tcp::endpoint from,
                               std::optional<std::size_t> worker) {
  Tenure tenure(this, std::move(c), worker);
  Connection& conn = *tenure.c;
  std::unique_ptr<Live<TlsStream>> live;  // from the handshake until it waits for the first request
  try {
    Peer peer = peer_of(from);
    if (!core->settings.tls) {
      auto plain = std::make_unique<Live<PlainStream>>(std::move(tenure), PlainStream(std::move(socket)), std::move(peer));
      conn.socket = &plain->stream.socket();
      ready(std::move(plain));
    } else {
      // The context is chosen now, just before the handshake; the SSL object keeps its own
      // reference, so a context replaced meanwhile stays alive for this connection.
      TlsContext ctx = start_tls;
      if (core->tls_selector) {
        if (auto picked = co_await core->tls_selector(); picked && *picked) ctx = std::move(*picked);
      }
      peer.tls = true;
      SSL* ssl = SSL_new(ctx.native());
      if (!ssl) {
        TLOG_ERROR("web", "Cannot create a TLS session for {}.", peer.address);
      } else {
        live = std::make_unique<Live<TlsStream>>(std::move(tenure), TlsStream(std::move(socket), ssl), std::move(peer));
        TlsStream& stream = live->stream;
        conn.socket = &stream.socket();
        conn.tls = ssl;
        stream.expires_after(core->settings.limits.tls_handshake_timeout);
        auto [ec] = co_await stream.async_handshake(kTuple);
        if (ec) {
          TLOG_DEBUG("web::request", "TLS handshake with {} failed: {}", live->peer.address, ec.message());
          beast::error_code ignored;
          if (conn.socket) conn.socket->close(ignored);
        } else {
          ready(std::move(live));
        }
      }
    }
  } catch (const std::exception& e) {
    TLOG_ERROR("web", "Connection from {} ended by an exception: {}", peer_of(from).address, e.what());
  }
  if (live)
    end(std::move(live));
  else
    tenure.leave();
}

// Where a connection that the worker `own` took is served. Whichever worker wakes first takes
// what the queue holds, so a burst of connections held open (a client opening its pool at once, a
// few relay sessions that each keep a worker busy) would otherwise stay on that worker for as long
// as they live. A worker keeps a connection while no worker has fewer open, and hands it to the
// least busy one otherwise, so that connections held open are spread evenly: their counts stay
// within one of each other while connections come. A tie keeps the connection where it was taken,
// which spares the wake-up of another worker whenever the spread allows. (Letting a worker keep
// one more than the least busy saved about 2 % of the processor time of short connections, but
// put three of four relay sessions that came at once on one of two workers, and took a third of
// their throughput.) The choice and the count it makes are one step under a lock, as two workers
// choosing at once would otherwise pick the same least busy one.
std::size_t Server::Impl::home_of(std::size_t own) {
  std::lock_guard lock(spreading);
  std::size_t best = own;
  for (std::size_t i = 0; i < contexts.size(); ++i)
    if (open_on[i].load(std::memory_order_relaxed) < open_on[best].load(std::memory_order_relaxed)) best = i;
  open_on[best].fetch_add(1, std::memory_order_relaxed);
  return best;
}

// `own`: the index of the acceptor's context in `contexts`; none when connections run on strands
// of the acceptor's executor. Each connection is made on its home as it is taken: a home chosen
// before the wait would be stale by the time another worker had taken connections meanwhile.
Task<void> Server::Impl::accept_loop(std::shared_ptr<ListeningSocket> acceptor, std::optional<std::size_t> own) {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor->get_executor());
  const tcp protocol = acceptor->local_endpoint().protocol();
  while (acceptor->is_open()) {
    auto [ec, fd, from] = co_await acceptor->async_take(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: the listener goes on after a pause.
      TLOG_WARN("web", "Accepting a connection failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    std::optional<std::size_t> worker;
    asio::any_io_executor home;
    if (own) {
      worker = home_of(*own);
      home = contexts[*worker]->get_executor();
    } else {
      home = asio::make_strand(acceptor->get_executor());
    }
    // A connection that is not served gives back the count its choice made.
    auto uncount = [&] {
      if (worker) open_on[*worker].fetch_sub(1, std::memory_order_relaxed);
    };
    tcp::socket socket = adopt_connection(home, protocol, fd, ec);
    if (ec) {
      uncount();
      TLOG_WARN("web", "Accepting a connection failed: {}", ec.message());
      continue;
    }
    auto c = std::make_shared<Connection>(home);
    if (!connections.add(c)) {
      uncount();
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(home, serve(c, std::move(socket), from, worker), asio::detached);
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

  tcp::endpoint endpoint(address, settings.port);
  std::string where = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                      std::to_string(settings.port);
  // One listening socket per context, each waited on and served by its own context; none given:
  // one, on this strand, whose connections run on strands of their own.
  std::vector<asio::any_io_executor> executors;
  if (contexts.empty()) executors.push_back(ex);
  for (asio::io_context* context : contexts) executors.push_back(context->get_executor());
  auto listening = listen_on(endpoint, executors);
  if (!listening) co_return make_unexpected(Error("cannot listen on " + where + ": " + listening.error().message()));
  std::vector<std::shared_ptr<ListeningSocket>> acceptors(std::make_move_iterator(listening->begin()),
                                                          std::make_move_iterator(listening->end()));
  port.store(acceptors.front()->local_endpoint(ec).port());
  TLOG_INFO("web", "Listening on {} ({}).", where, settings.tls ? "TLS" : "plain");

  {
    Server server(self);
    for (Hook* h : core->launch_hooks) h->on_launch(server);
  }
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    std::optional<std::size_t> own;
    if (!contexts.empty()) own = i;
    asio::co_spawn(acceptors[i]->get_executor(), accept_loop(acceptors[i], own), asio::detached);
  }

  co_await shutdown.wait();
  TLOG_INFO("web", "Shutting down the listener on {}.", where);
  // Each listening socket closes on its own executor; a connection still in the queue of one is
  // refused.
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
  impl_->open_on = std::make_unique<std::atomic<std::size_t>[]>(impl_->contexts.size());
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, impl_->run(), asio::use_awaitable);
}

Task<Response> Server::respond(Request& req) { co_return co_await impl_->core->dispatch(req, impl_->shutdown); }

}  // namespace tovek::web
