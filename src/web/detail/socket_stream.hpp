#pragma once
// What the listener's two streams share: a non-blocking socket that the stream reads and writes
// itself, Asio only waiting until it is ready, and one deadline for every wait.
// PlainStream (below) moves the caller's bytes as they are, TlsStream (tls_stream.hpp) through
// OpenSSL; the rest is this class. A connection waiting for its next request is its stream and a
// wait_readable(), with no buffer and no coroutine.
//
// Time-outs work as on beast::tcp_stream: expires_after() bounds every wait that follows until
// the next call; when the time is up the socket is closed and the operation fails with
// beast::error::timeout. Every close of the socket, a time-out's included, sends a TLS stream's
// close_notify first where it can go at once. A stream has no timer of its own: the streams of one
// execution context share one (Deadlines, in socket_stream.cpp), set for the earliest deadline of
// the waits in progress, so that an idle connection costs no timer and no pending timer wait. It
// ends a wait at most kSlack after its deadline, never before.
//
// At most one read-side operation and one write at a time, all on the socket's executor.
// Includes Asio: only for the .cpp files of the web layer.

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

struct ssl_st;  // OpenSSL's SSL

namespace tovek::web {

class SocketStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  ~SocketStream();
  SocketStream(SocketStream&&) noexcept = default;
  SocketStream& operator=(SocketStream&&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  next_layer_type& next_layer() { return state_->socket; }
  next_layer_type& socket() { return state_->socket; }

  void expires_after(std::chrono::steady_clock::duration d) { state_->deadline = std::chrono::steady_clock::now() + d; }
  void expires_never() { state_->deadline = std::chrono::steady_clock::time_point::max(); }

  // Calls `handler(error_code)` once the socket holds data, its end or an error, bounded by the
  // deadline: a plain wait, for a connection that waits for its next request. Only when the
  // stream's has_pending() is false (a wait would miss what the stream holds already); the
  // handler runs from the socket's executor, never inside this call.
  template <class Handler>
  void wait_readable(Handler&& handler) {
    State& s = *state_;
    s.wait(kReading, Outcome::WantRead, Readable<std::decay_t<Handler>>{state_, std::forward<Handler>(handler)});
  }

 protected:
  // What one try of an operation answered.
  struct Outcome {
    enum Kind : unsigned char { Done, WantRead, WantWrite, Failed } kind;
    std::size_t bytes = 0;
    error_code ec{};
  };

  // The two directions an operation may run in at the same time.
  enum Side : unsigned char { kReading = 0, kWriting = 1 };

  using time_point = std::chrono::steady_clock::time_point;
  static constexpr time_point kNever = time_point::max();
  // How late a deadline may end its waits: the shared timer is set to whole steps of this, so
  // that deadlines close together cost it one wake-up.
  static constexpr std::chrono::milliseconds kSlack{20};

  class Deadlines;

  // Everything the pending operations and the time-outs share. It stays put when the stream
  // moves, and an operation or a time-out that completes late finds it alive (each holds it).
  struct State : std::enable_shared_from_this<State> {
    State(boost::asio::ip::tcp::socket s, ssl_st* session);
    ~State();

    boost::asio::ip::tcp::socket socket;
    ssl_st* ssl;  // a TLS stream's session; none for a plain one
    Deadlines& deadlines;  // those of the socket's execution context
    time_point deadline = kNever;
    std::size_t accepted = 0;  // TLS: plaintext bytes of the write whose records are still being sent
    // The waits in progress: both directions wait under the stream's one deadline, and are listed
    // with the deadlines under the one of the latest wait to begin (kNever: not listed); when that
    // passes, every wait in progress fails. `listed` and `place` change under the deadlines' lock
    // only, which orders the streams by `listed`.
    time_point listed = kNever;
    boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>,
                                      boost::intrusive::optimize_size<true>>
        place;
    bool waiting[2] = {false, false};    // by side: a wait the deadline bounds
    bool timed_out[2] = {false, false};  // by side: that wait ran out of time
    char peeked = 0;                     // the byte a wait for reading peeks at, never read

    // Waits until the socket is ready for `kind`, bounded by the deadline; `handler` gets the
    // wait's error, which waited() turns into beast::error::timeout when the time ran out: called
    // as handler(error_code) after a wait for writing, as handler(error_code, std::size_t) after
    // one for reading, whose error ready() gives.
    //
    // A wait for reading is a peek at one byte, not Asio's wait. That one asks the kernel to look
    // at the descriptor again, an epoll_ctl for each wait (one per keep-alive request); a read is
    // tried at once, and when it finds nothing it is queued on the descriptor's edge-triggered
    // registration as it stands, asking the kernel nothing more. Trying first is what makes it
    // right: the edge that reported a request may have reported the peer's FIN (or a reset) with
    // it, and the read that took the request returned the bytes short without the end of the
    // stream, which only the next read sees; no edge of its own will follow. The peek is that next
    // read, so whatever the socket holds, data or its end, ends the wait at once.
    template <class Handler>
    void wait(Side side, Outcome::Kind kind, Handler&& handler) {
      namespace asio = boost::asio;
      if (deadline != kNever) {
        if (std::chrono::steady_clock::now() >= deadline) {
          timed_out[side] = true;
          expire();
          asio::post(socket.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
          return;
        }
        waiting[side] = true;
        if (listed != deadline) list();
      }
      if (kind == Outcome::WantRead)
        socket.async_receive(asio::buffer(&peeked, 1), asio::socket_base::message_peek, std::forward<Handler>(handler));
      else
        socket.async_wait(asio::socket_base::wait_write, std::forward<Handler>(handler));
    }
    // What a wait for reading ended with, as a wait's error. The end of the stream is none: the
    // peek only makes the socket ready, and the read that follows meets the end again (a socket
    // reports it to every read) and reports it as a read does, for TLS through OpenSSL, which
    // tells a truncated stream from a closed one. Any other error is the wait's: the socket
    // reports its error once, to the peek, which takes it from the read that would have met it.
    static error_code ready(error_code ec) { return ec == boost::asio::error::eof ? error_code() : ec; }
    // The wait of `side` is over: the deadline no longer bounds it (nor is listed, when no other
    // wait is left). Answers the error it ends with.
    error_code waited(Side side, error_code ec) {
      waiting[side] = false;
      if (!waiting[1 - side] && listed != kNever) unlist();
      if (timed_out[side]) {
        timed_out[side] = false;
        return boost::beast::error::timeout;
      }
      return ec;
    }
    // Lists the waits in progress with the deadlines under `deadline`, in place of any earlier
    // one; takes them off.
    void list();
    void unlist();
    // The deadlines found `due` past: if the waits in progress are listed under it, they fail.
    void passed(time_point due);
    // The time is up: every wait in progress fails with the time-out, and the socket closes.
    void expire();
    // Closes the socket, a TLS stream's close_notify sent first where it can go at once.
    void close();
  };

  // An allocator of exactly the bytes asked for. Asio otherwise hands an operation a block its
  // thread kept from an earlier one, which may be larger by half: well spent on the operations of
  // a request, not on the one wait that an idle connection keeps for as long as it is idle.
  template <class T>
  struct Exact {
    using value_type = T;
    Exact() = default;
    template <class U>
    Exact(const Exact<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, [[maybe_unused]] std::size_t n) {
#if defined(__cpp_sized_deallocation)
      ::operator delete(p, n * sizeof(T));
#else  // clang before 19 leaves sized deallocation off unless asked
      ::operator delete(p);
#endif
    }
    friend bool operator==(Exact, Exact) { return true; }
  };

  // wait_readable()'s handler: the wait's end, then the caller's.
  template <class Handler>
  struct Readable {
    std::shared_ptr<State> state;
    Handler handler;
    using allocator_type = Exact<void>;
    allocator_type get_allocator() const { return {}; }
    void operator()(const error_code& ec, std::size_t = 0) {
      std::move(handler)(state->waited(kReading, State::ready(ec)));
    }
  };

  // Takes over `socket` (and `ssl`, for a TLS stream) and makes the socket non-blocking.
  SocketStream(boost::asio::ip::tcp::socket socket, ssl_st* ssl);

  // The first buffer of `buffers` that is not empty: a read fills one buffer.
  template <class Buffers>
  static boost::asio::mutable_buffer first_of(const Buffers& buffers) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if ((first = boost::asio::mutable_buffer(*it)).size() > 0) break;
    return first;
  }

  // Calls `call` until it no longer waits for the socket. `call` learns whether the socket has
  // just become ready; an operation that moves bytes completes with their number.
  //
  // While the socket (or OpenSSL) holds data, an operation completes inside the call that starts
  // it, and a loop that starts the next one from the handler (Beast's reads and writes, a
  // coroutine's) goes one frame deeper each time: a large message would run the thread out of
  // stack. So completions nest on a thread's stack only up to kInlineDepth; an operation started
  // deeper than that is posted and runs from a fresh stack, which keeps the fast path free of posts.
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
    // The end of a wait for reading.
    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t, Step step) {
      (*this)(self, State::ready(ec), step);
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

// A plain TCP connection: reads and writes go straight to the socket, several buffers in one
// system call.
class PlainStream : public SocketStream {
 public:
  explicit PlainStream(boost::asio::ip::tcp::socket socket) : SocketStream(std::move(socket), nullptr) {}
  PlainStream(PlainStream&&) noexcept = default;

  // Nothing is ever held between the socket and the reader.
  bool has_pending() const { return false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return run<true>(kReading, [b = first_of(buffers)](State& s, bool) { return read(s, b); },
                     std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    Pieces p;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && p.count < Pieces::kMost; ++it)
      if (boost::asio::const_buffer b(*it); b.size() > 0) p.pieces[p.count++] = b;
    return run<true>(kWriting, [p](State& s, bool) { return write(s, p); }, std::forward<Token>(token));
  }

 private:
  // What one write sends: the first pieces of the caller's buffers, gathered by one system call.
  struct Pieces {
    static constexpr std::size_t kMost = 8;
    boost::asio::const_buffer pieces[kMost];
    std::size_t count = 0;
  };
  static Outcome read(State& s, boost::asio::mutable_buffer b);
  static Outcome write(State& s, const Pieces& p);
};

}  // namespace tovek::web
