#pragma once
// The inside of a WsStream: a Beast websocket stream over the plain or the TLS connection.
// Includes Beast: only for the .cpp files of the web layer.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>
#include <utility>
#include <vector>

#include "web/detail/streams.hpp"
#include "web/fixed_fields.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/settings.hpp"
#include "web/websocket.hpp"

namespace tovek::web {

struct Connection;

// The layer between the WebSocket and the connection's stream. Reads give first the bytes that
// the request reader had read past the upgrade request (a client may send its first frame right
// behind it): they are the stream's. The first head written through it, Beast's answer to the
// handshake, goes out as the head given to answer_with: the server's head writer writes that one,
// as it writes every answer's, and Beast's own would name Beast and lack the listener's fields.
//
// After the handshake the connection has two writers: the WsStream writes its messages' frames
// itself (several in one system call, a frame's head and payload together), and Beast writes its
// control frames (the answer to a ping, its close), each a few bytes that it hands over in one
// write_some. They take turns, each frame whole before the other's: a control frame that comes
// while the stream writes waits for the stream's turn to end, and the stream waits for a control
// frame under way (take_turn, async_wait_turn, end_turn).
//
// Once stopped, it reads and writes nothing more: every read or write, Beast's or the stream's,
// completes with operation_aborted, so that a session that is over sends and takes nothing
// before its connection closes.
template <class Next>
class HandOff {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit HandOff(Next& next) : next_(&next) {}
  executor_type get_executor() { return next_->get_executor(); }
  Next& next_layer() { return *next_; }
  const Next& next_layer() const { return *next_; }

  // What the stream reads before anything of `next`.
  void read_first(std::string bytes) { ahead_ = std::move(bytes); }
  // What goes out in place of the first head written through it.
  void answer_with(std::string head) { answer_ = std::move(head); }

  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (stopped_) return aborted(std::move(handler));
          if (ahead_.empty()) {
            next_->async_read_some(buffers, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_copy(buffers, asio::buffer(ahead_));
          ahead_.erase(0, n);
          if (ahead_.empty()) ahead_.shrink_to_fit();
          auto ex = asio::get_associated_executor(handler, next_->get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (stopped_) return aborted(std::move(handler));
          if (done_) {
            if (own_writing_) {
              auto ex = asio::get_associated_executor(handler, next_->get_executor());
              Deferred(asio::bind_executor(ex, [this, buffers, h = std::move(handler)]() mutable {
                write_control(buffers, std::move(h));
              })).swap(control_next_);
              return;
            }
            write_control(buffers, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer cb(*it);
            head_.append(static_cast<const char*>(cb.data()), cb.size());
            n += cb.size();
          }
          if (head_.find("\r\n\r\n") == std::string::npos) {
            auto ex = asio::get_associated_executor(handler, next_->get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
            return;
          }
          done_ = true;
          head_ = std::move(answer_);
          asio::async_write(*next_, asio::buffer(head_),
                            [this, h = std::move(handler), n](boost::system::error_code ec, std::size_t) mutable {
                              head_.clear();
                              head_.shrink_to_fit();
                              std::move(h)(ec, ec ? 0 : n);
                            });
        },
        token, b);
  }

  // The stream's own writes. take_turn answers whether the connection was free and is now the
  // stream's; when it was not, async_wait_turn completes once the control frame has gone (or
  // failed), and the stream tries again. end_turn gives the connection back, to the control frame
  // that waits, if any.
  bool take_turn() {
    if (control_writing_) return false;
    own_writing_ = true;
    return true;
  }
  template <class Token>
  auto async_wait_turn(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { Deferred(std::move(handler)).swap(own_next_); }, token);
  }
  void end_turn() {
    own_writing_ = false;
    if (Deferred next = take(control_next_)) std::move(next)();
  }

 private:
  // A handler kept for its turn. (Moved by swap: the move assignment of Asio's type recurses without end.)
  using Deferred = boost::asio::any_completion_handler<void()>;
  static Deferred take(Deferred& d) {
    Deferred out;
    out.swap(d);
    return out;
  }

  template <class Handler>
  void aborted(Handler&& handler) {
    namespace asio = boost::asio;
    auto ex = asio::get_associated_executor(handler, next_->get_executor());
    asio::post(ex, asio::append(std::forward<Handler>(handler), boost::system::error_code(asio::error::operation_aborted), std::size_t{0}));
  }

  // One control frame, written whole before its handler runs: the stream's next write may start
  // from that handler on.
  template <class Buffers, class Handler>
  void write_control(const Buffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    control_writing_ = true;
    auto ex = asio::get_associated_executor(handler, next_->get_executor());
    asio::async_write(*next_, buffers,
                      asio::bind_executor(ex, [this, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                                           std::size_t n) mutable {
                        control_writing_ = false;
                        Deferred own = take(own_next_);
                        std::move(h)(ec, n);
                        if (own) std::move(own)();
                      }));
  }

  Next* next_;
  std::string ahead_;
  std::string answer_;
  std::string head_;  // Beast's head as it comes, then the one that goes out
  bool done_ = false;
  bool stopped_ = false;
  bool own_writing_ = false;      // the stream's turn
  bool control_writing_ = false;  // a control frame's
  Deferred control_next_;  // a control frame waiting for the stream's turn to end
  Deferred own_next_;      // the stream waiting for a control frame to go
};

// Ends the sending side at once: a FIN, after close_notify over TLS.
inline void end_sending(PlainStream& s) {
  boost::beast::error_code ec;
  s.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}
inline void end_sending(TlsStream& s) {
  boost::beast::error_code ec;
  teardown(boost::beast::role_type::server, s, ec);
  s.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

// Once the close frames have crossed (or the stream has sent its own on a protocol error), the
// server ends the connection without waiting for the peer to end its side or to answer
// close_notify: a peer that never does would otherwise hold the session, and what its socket
// still sends is of no use. The socket closes when the session ends, by the lingering close.
template <class Next>
void teardown(boost::beast::role_type, HandOff<Next>& s, boost::beast::error_code& ec) {
  end_sending(s.next_layer());
  ec = {};
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type, HandOff<Next>& s, Handler&& h) {
  end_sending(s.next_layer());
  boost::asio::post(s.get_executor(), boost::asio::append(std::forward<Handler>(h), boost::beast::error_code{}));
}

struct WsStream::Impl {
  virtual ~Impl() = default;
  // The handshake: answers `req`, an upgrade that Request::websocket took, with the 101 that
  // switching_head writes from `res` (the pipeline's answer) and the listener's fixed fields.
  // `ahead`: what the request reader read past the request, the first bytes of the stream.
  virtual Task<Expected<void, WsError>> accept(const Request& req, const Response& res, const FixedFields& fixed,
                                               std::string ahead) = 0;
  virtual Task<Expected<WsMessageView, WsError>> read_view(std::size_t limit) = 0;
  virtual Task<Expected<std::size_t, WsError>> write_some(std::span<const std::span<const std::uint8_t>> messages,
                                                          bool binary) = 0;
  virtual Task<Expected<void, WsError>> close() = 0;
  virtual void cancel() = 0;
  // The session's end by the lingering close, with `beside` (a socket of the handler's) at once
  // when there is one.
  virtual Task<void> close_lingering(boost::asio::ip::tcp::socket* beside) = 0;
  virtual void on_control(std::function<void(WsControl, std::string_view)> cb) = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;

  std::string peer = "-";
  bool tls = false;
  LingerLimits linger;             // the listener's
  Connection* connection = nullptr;  // the listener's record of the connection, which a shutdown ends
};

std::unique_ptr<WsStream::Impl> make_ws_impl(PlainStream&& s);
std::unique_ptr<WsStream::Impl> make_ws_impl(TlsStream&& s);

}  // namespace tovek::web
