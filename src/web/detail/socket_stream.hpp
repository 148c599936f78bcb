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
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

struct ssl_st;  // OpenSSL's SSL

namespace tovek::web {

// The stream's socket: a tcp::socket that knows whether the stream's last read emptied it, and
// then waits for more data without a system call.
//
// Asio's wait for readability asks the kernel to look at the descriptor again (an epoll_ctl per
// wait), so that it reports data that came before the wait began. A read that took less than it
// asked for, or nothing, has just seen the socket empty, and whatever arrives after it raises an
// event of its own on the descriptor, which stays registered edge-triggered; so after such a read
// the wait is queued with the reactor as Asio queues its own reads, asking the kernel nothing. The
// reactor keeps its own record of events that came while nothing waited: with one on record, the
// wait first looks (a peek of one byte) and is queued only when nothing is there, so that it never
// wakes a connection for nothing.
class StreamSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit StreamSocket(boost::asio::ip::tcp::socket s);

  // Set by every read of the stream: it took less than it asked for, or found nothing.
  bool drained = false;

  // Completes with an error_code once data may have arrived since the last read, which drained
  // the socket; as async_wait(wait_read) otherwise (closing or cancelling ends it the same way).
  template <class Token>
  auto async_wait_for_data(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { wait_for_data(std::move(handler)); }, token);
  }

 private:
  template <class Handler, class IoExecutor>
  class DataOp;
  template <class Handler>
  void wait_for_data(Handler handler);
  boost::asio::detail::reactor* reactor_;
  // The wait this thread is starting: the reactor runs it from inside the start only when an
  // event is on record, and then it looks.
  static inline thread_local const void* starting_ = nullptr;
};

template <class Handler, class IoExecutor>
class StreamSocket::DataOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DataOp);

  DataOp(Handler& handler, const IoExecutor& ex, int fd)
      : reactor_op(boost::system::error_code(), &DataOp::do_perform, &DataOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, ex),
        fd_(fd) {}

  // Run on an event, or at the start when one is on record, the one time it looks. Exhausted:
  // the reactor forgets the event, so the next wait after a drained read is queued again.
  static status do_perform(reactor_op* base) {
    DataOp* o = static_cast<DataOp*>(base);
    if (starting_ != o) return done_and_exhausted;
    char byte;
    ssize_t r;
    do r = ::recv(o->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? not_done : done_and_exhausted;
  }

  // As Asio's own wait completes: the handler moved out before the memory goes back.
  static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    namespace detail = boost::asio::detail;
    DataOp* o = static_cast<DataOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
  int fd_;
};

template <class Handler>
void StreamSocket::wait_for_data(Handler handler) {
  namespace detail = boost::asio::detail;
  // A handler that may be cancelled on its own takes Asio's wait, which knows how.
  if (!drained || boost::asio::get_associated_cancellation_slot(handler).is_connected())
    return async_wait(wait_read, std::move(handler));
  using Op = DataOp<Handler, executor_type>;
  const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  auto& impl = impl_.get_implementation();
  p.p = new (p.v) Op(handler, impl_.get_executor(), impl.socket_);
  starting_ = p.p;
  reactor_->start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
  starting_ = nullptr;
  p.v = p.p = nullptr;
}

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

  // Calls `handler(error_code)` once the socket is readable, bounded by the deadline: a plain
  // wait, for a connection that waits for its next request. Only when the stream's has_pending()
  // is false (a wait would miss what the stream holds already); the handler runs from the
  // socket's executor, never inside this call.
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

    StreamSocket socket;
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

    // Waits until the socket is ready for `kind`, bounded by the deadline; `handler` gets the
    // wait's error, which waited() turns into beast::error::timeout when the time ran out.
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
        socket.async_wait_for_data(std::forward<Handler>(handler));
      else
        socket.async_wait(asio::socket_base::wait_write, std::forward<Handler>(handler));
    }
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
    void operator()(const error_code& ec) { std::move(handler)(state->waited(kReading, ec)); }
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
