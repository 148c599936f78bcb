#pragma once
// The listener's live connections and the graceful shutdown that walks them. Includes Asio and
// Beast: only for the .cpp files of the web layer.
//
// A connection's phase tells the shutdown what it may interrupt. The phases and the only moves
// between them:
//
//   Handshake -> Idle        ready for the first request (a TLS handshake, when there is one, done)
//   Idle      -> Reading     a request has begun to arrive
//   Reading   -> Busy        the head (and the body, as far as it is read) is in; the pipeline runs
//   Busy      -> Idle        the answer is written and the connection kept, nothing more buffered
//   Busy      -> Reading     the same, with the next request's first bytes already buffered
//   Busy      -> WebSocket   the upgrade was accepted; the handler owns the connection from here
//   Handshake, Idle, Reading, Busy -> Done   the connection ends and its socket is closed
//
// A connection whose TLS or WebSocket handshake fails ends in the phase it had; the registry
// forgets it either way. Only Handshake and Idle are interrupted at once when the shutdown
// begins: a request that has begun is answered first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "web/settings.hpp"
#include "web/task.hpp"

struct ssl_st;  // OpenSSL's SSL

namespace tovek::web {

// One connection as the shutdown sees it. Everything but the registry runs on its executor, which
// runs one step at a time (a single-threaded context or a strand).
struct Connection {
  enum class Phase : unsigned char { Handshake, Idle, Reading, Busy, WebSocket, Done };

  // Whether a connection may move from `from` to `to` (the table above).
  static constexpr bool allowed(Phase from, Phase to) {
    switch (to) {
      case Phase::Handshake: return false;
      case Phase::Idle: return from == Phase::Handshake || from == Phase::Busy;
      case Phase::Reading: return from == Phase::Idle || from == Phase::Busy;
      case Phase::Busy: return from == Phase::Reading;
      case Phase::WebSocket: return from == Phase::Busy;
      case Phase::Done: return from != Phase::WebSocket && from != Phase::Done;
    }
    return false;
  }

  explicit Connection(boost::asio::any_io_executor e) : home(std::move(e)) {}

  boost::asio::any_io_executor home;
  boost::asio::ip::tcp::socket* socket = nullptr;  // the connection's socket while it has one
  // A socket of the connection's handler that ends with it: a relay's connection to its server,
  // while the two close together.
  boost::asio::ip::tcp::socket* beside = nullptr;
  ssl_st* tls = nullptr;  // the TLS session over `socket`, on a TLS connection
  bool stopping = false;   // finish the current request, then close
  bool cancelled = false;  // the grace period is over: abandon the request

  Phase phase() const { return phase_; }
  void enter(Phase next) {
    assert(allowed(phase_, next));
    phase_ = next;
  }

  void notice_shutdown() {
    stopping = true;
    boost::beast::error_code ec;
    if ((phase_ == Phase::Idle || phase_ == Phase::Handshake) && socket) socket->cancel(ec);
  }
  // Both end the transport (and `beside`), a TLS connection's after its close_notify where that
  // can go at once.
  void cancel();
  void force_close();

 private:
  Phase phase_ = Phase::Handshake;
};

// The registry of live connections. The lock is taken when a connection starts and ends, and by
// the shutdown; never on the request path.
class ConnectionRegistry {
 public:
  // False once the shutdown has begun: the connection is not taken and should be closed.
  bool add(const std::shared_ptr<Connection>& c);
  void remove(const std::shared_ptr<Connection>& c);

  // Stops taking connections and closes those there are, on the calling coroutine's executor:
  // idle ones at once; requests in flight have the grace period, then are cancelled and have the
  // mercy period, then (when `settings.force`) every socket left is closed.
  Task<void> shut_down(const ShutdownSettings& settings);

 private:
  std::vector<std::shared_ptr<Connection>> snapshot();
  bool empty();

  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
  std::function<void()> on_empty_;  // wakes the shutdown when the last connection ends
};

}  // namespace tovek::web
