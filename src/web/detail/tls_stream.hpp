#pragma once
// TlsStream: the server side of a TLS connection, with OpenSSL reading and writing the socket
// itself and Asio only waiting until the socket is ready. Nothing sits between the two: a read
// decrypts from OpenSSL's record straight into the caller's buffer, a write encrypts the caller's
// bytes into records, and a connection that waits holds no buffer at all (OpenSSL lets go of its
// own buffers while they are empty). One write encrypts up to kBatch bytes into whole records and
// sends them with one system call. Small pieces at its front (a WebSocket frame's header, the
// fields of a response header) are copied into one record, and only as many bytes behind them as
// leave the rest in full records taken straight from the caller's buffers. What the handshake
// sends last (the session tickets of TLS 1.3) leaves with the first answer when the request came
// with the client's last handshake message, as browsers send it: one send for both.
//
// Time-outs work as on beast::tcp_stream: expires_after() bounds every wait that follows until
// the next call; when the time is up the socket is closed and the operation fails with
// beast::error::timeout. Errors are those the Asio TLS stream reports (eof after the peer's
// close_notify, stream_truncated for a transport that ends without one).
//
// At most one read-side operation (handshake, wait, read, shutdown) and one write at a time, all
// on the socket's executor. Includes Asio: only for the .cpp files of the web layer.

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

struct ssl_st;  // OpenSSL's SSL

namespace tovek::web {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  // Takes over `ssl`, a server session not yet started, which then reads and writes `socket`.
  TlsStream(boost::asio::ip::tcp::socket socket, ssl_st* ssl);
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  next_layer_type& next_layer() { return state_->socket; }
  next_layer_type& socket() { return state_->socket; }
  ssl_st* native_handle() { return state_->ssl; }

  void expires_after(std::chrono::steady_clock::duration d) { state_->deadline = std::chrono::steady_clock::now() + d; }
  void expires_never() { state_->deadline = std::chrono::steady_clock::time_point::max(); }

  // Whether OpenSSL holds decrypted bytes that a read would return without the socket.
  bool has_pending() const;

  // Calls `handler(error_code)` once the socket is readable, bounded by the deadline: a plain
  // wait, for a connection that waits for its next request holding no coroutine and no buffer.
  // Only when has_pending() is false (a wait would miss what OpenSSL holds already); the handler
  // runs from the socket's executor, never inside this call.
  template <class Handler>
  void wait_readable(Handler&& handler) {
    State& s = *state_;
    s.wait(kReading, Outcome::WantRead,
           [state = state_, h = std::forward<Handler>(handler)](const error_code& ec) mutable {
             std::move(h)(state->waited(kReading, ec));
           });
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run<false>(kReading, [](State& s, bool) { return s.handshake(); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if ((first = boost::asio::mutable_buffer(*it)).size() > 0) break;
    return run<true>(kReading, [first](State& s, bool) { return s.read(first); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return run<true>(kWriting, [b = batch(buffers)](State& s, bool) { return s.write(b); },
                     std::forward<Token>(token));
  }

  // Sends close_notify, then waits for the peer's (as the Asio TLS stream does).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<false>(kReading, [](State& s, bool) { return s.shutdown(); }, std::forward<Token>(token));
  }

  // The most plaintext one record carries, and one write at most (a 64 KiB WebSocket frame with
  // its header is one write).
  static constexpr std::size_t kRecord = 16 * 1024;
  static constexpr std::size_t kBatch = 8 * kRecord;

 private:
  // What one call into OpenSSL answered.
  struct Outcome {
    enum Kind : unsigned char { Done, WantRead, WantWrite, Failed } kind;
    std::size_t bytes = 0;
    error_code ec{};
  };

  // The two directions an operation may run in at the same time.
  enum Side : unsigned char { kReading = 0, kWriting = 1 };

  // The time-out of the waits in progress. Both directions wait under the stream's one deadline,
  // so one timer bounds them: it is set for the deadline of the latest wait to begin, and when it
  // fires, every wait in progress fails.
  struct Guard {
    explicit Guard(const executor_type& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();  // max: not set
    unsigned generation = 0;  // of the timer's wait
    bool waiting[2] = {false, false};    // by side: a wait the timer bounds
    bool timed_out[2] = {false, false};  // by side: that wait ran out of time
  };

  struct Batch;

  // Everything the pending operations and the time-outs share. It stays put when the stream
  // moves, and an operation or a time-out that completes late finds it alive (each holds it).
  struct State : std::enable_shared_from_this<State> {
    State(boost::asio::ip::tcp::socket s, ssl_st* ssl);
    ~State();

    boost::asio::ip::tcp::socket socket;
    Guard guard;
    ssl_st* ssl;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::size_t accepted = 0;  // plaintext bytes of the write whose records are still being sent

    Outcome handshake();
    Outcome read(boost::asio::mutable_buffer b);
    // Encrypts the batch into records kept in the order they are to go out, behind any still
    // queued, and sends them with one call; once they are all sent, the number of bytes it carries.
    Outcome write(const Batch& b);
    // Sends what the last write encrypted and has not sent yet.
    Outcome flush();
    Outcome shutdown();
    // A read-side operation that ends with `o` (waiting for the peer, done or failed) first sends
    // the records queued behind no write of its own: the peer may be waiting for them.
    Outcome send_queued(Outcome o);
    // Readies a call into OpenSSL: no error of an earlier call is left to be taken for its own.
    void begin();
    // What the call just made answered; `side` is the direction whose transport error it reports
    // first.
    Outcome outcome(int result, std::size_t bytes, Side side);

    // Waits until the socket is ready for `kind`, bounded by the deadline; `handler` gets the
    // wait's error, which waited() turns into beast::error::timeout when the time ran out.
    template <class Handler>
    void wait(Side side, Outcome::Kind kind, Handler&& handler) {
      namespace asio = boost::asio;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        if (std::chrono::steady_clock::now() >= deadline) {
          guard.timed_out[side] = true;
          expire();
          asio::post(socket.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
          return;
        }
        guard.waiting[side] = true;
        if (guard.armed != deadline) {
          guard.armed = deadline;
          const unsigned mine = ++guard.generation;
          guard.timer.expires_at(deadline);
          guard.timer.async_wait([self = shared_from_this(), mine](const error_code& ec) {
            if (!ec && self->guard.generation == mine) self->expire();
          });
        }
      }
      socket.async_wait(kind == Outcome::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                        std::forward<Handler>(handler));
    }
    // The wait of `side` is over: the timer no longer bounds it (nor runs, when no other wait is
    // left). Answers the error it ends with.
    error_code waited(Side side, error_code ec) {
      guard.waiting[side] = false;
      if (!guard.waiting[1 - side] && guard.armed != std::chrono::steady_clock::time_point::max()) {
        ++guard.generation;
        guard.armed = std::chrono::steady_clock::time_point::max();
        guard.timer.cancel();
      }
      if (guard.timed_out[side]) {
        guard.timed_out[side] = false;
        return boost::beast::error::timeout;
      }
      return ec;
    }
    // The time is up: every wait in progress fails with the time-out, and the socket closes.
    void expire();
  };

  // Small pieces copied into one block of at most one record. The blocks are kept per thread
  // for the next write, so a write that gathers allocates nothing once the server runs.
  class Gathered {
   public:
    Gathered() = default;
    ~Gathered();
    Gathered(Gathered&& o) noexcept : block_(o.block_), size_(o.size_) { o.block_ = nullptr; }
    Gathered& operator=(Gathered&&) = delete;
    void append(const void* data, std::size_t n);
    boost::asio::const_buffer view() const { return {block_, size_}; }

   private:
    char* block_ = nullptr;  // taken at the first append
    std::size_t size_ = 0;
  };

  // What one write sends: the gathered head, then pieces of the caller's buffers as they are.
  struct Batch {
    static constexpr std::size_t kPieces = 8;
    Gathered head;
    boost::asio::const_buffer pieces[kPieces];
    std::size_t count = 0;
  };
  template <class Buffers>
  static Batch batch(const Buffers& buffers) {
    namespace asio = boost::asio;
    const auto begin = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    std::size_t total = 0, pieces = 0, first = 0;
    for (auto it = begin; it != end && total < kBatch; ++it) {
      const std::size_t n = asio::const_buffer(*it).size();
      if (n == 0) continue;
      if (pieces++ == 0) first = n;
      total += n;
    }
    total = std::min(total, kBatch);
    // The head: a small first piece, and behind it the bytes that leave the rest a whole number
    // of records (the shortest record of the write is then its first, not a tail after it).
    std::size_t head = 0;
    if (pieces > 1 && first < kRecord) head = std::min(kRecord, first + (total - first) % kRecord);
    Batch b;
    std::size_t left = total;
    for (auto it = begin; it != end && left > 0; ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      piece = asio::const_buffer(piece.data(), std::min(piece.size(), left));
      if (head > 0) {
        const std::size_t n = std::min(piece.size(), head);
        b.head.append(piece.data(), n);
        head -= n;
        left -= n;
        piece += n;
        if (piece.size() == 0) continue;
      }
      if (b.count == Batch::kPieces) break;
      b.pieces[b.count++] = piece;
      left -= piece.size();
    }
    return b;
  }

  // Calls `call` until OpenSSL no longer waits for the socket. `call` learns whether the socket
  // has just become ready; an operation that moves bytes completes with their number.
  //
  // While OpenSSL or the socket holds data, an operation completes inside the call that starts it,
  // and a loop that starts the next one from the handler (Beast's reads and writes, a coroutine's)
  // goes one frame deeper each time: a large message would run the thread out of stack. So
  // completions nest on a thread's stack only up to kInlineDepth; an operation started deeper
  // than that is posted and runs from a fresh stack, which keeps the fast path free of posts.
  static constexpr unsigned kInlineDepth = 16;
  static inline thread_local unsigned inline_depth_ = 0;
  enum class Step : unsigned char { Start, Posted, Waited };

  template <class Call, bool kBytes>
  struct Io {
    std::shared_ptr<State> s;
    Side side;
    Call call;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, Step step = Step::Start) {
      if (step == Step::Start && inline_depth_ >= kInlineDepth) {
        auto ex = s->socket.get_executor();
        return boost::asio::post(ex, boost::asio::append(std::move(self), error_code(), Step::Posted));
      }
      const bool waited = step == Step::Waited;
      if (waited) {
        ec = s->waited(side, ec);
        if (ec) return finish(self, ec, 0);
      }
      Outcome o = call(*s, waited);
      if (o.kind == Outcome::Done) return finish(self, error_code(), o.bytes);
      if (o.kind == Outcome::Failed) return finish(self, o.ec, 0);
      State& state = *s;
      const Side mine = side;
      const auto kind = o.kind;
      state.wait(mine, kind, boost::asio::append(std::move(self), Step::Waited));
    }
    template <class Self>
    static void finish(Self& self, error_code ec, std::size_t n) {
      struct Nested {
        Nested() { ++inline_depth_; }
        ~Nested() { --inline_depth_; }
      } nested;
      if constexpr (kBytes)
        self.complete(ec, n);
      else
        self.complete(ec);
    }
  };
  template <bool kBytes, class Call, class Token>
  auto run(Side side, Call call, Token&& token) {
    using Signature = std::conditional_t<kBytes, void(error_code, std::size_t), void(error_code)>;
    return boost::asio::async_compose<Token, Signature>(Io<Call, kBytes>{state_, side, std::move(call)}, token,
                                                        state_->socket);
  }

  std::shared_ptr<State> state_;
};

// How a WebSocket closes over it: close_notify, as over the Asio TLS stream.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace tovek::web
