#include "web/detail/socket_stream.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/intrusive/set.hpp>
#include <openssl/ssl.h>

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "web/detail/tls_stream.hpp"

namespace tovek::web {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The deadlines of the waits in progress on the streams of one execution context, in their
// order, and one timer set for the earliest (rounded up to kSlack). When it fires, each stream
// whose deadline has passed is told so on its own executor. A stream lists itself while it waits
// under a deadline and takes itself off when no wait is left.
//
// The streams of a context may run on several threads (strands of it), so the order is under a
// lock, taken for the list's own work only; the timer runs on a strand of its own, outside it.
class SocketStream::Deadlines : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Deadlines(asio::execution_context& context) : service(context) {}

  static Deadlines& of(const asio::any_io_executor& ex) {
    return asio::use_service<Deadlines>(asio::query(ex, asio::execution::context));
  }

  // Lists `s` under `due`, in place of where it was.
  void add(State& s, time_point due) {
    bool sooner = false;
    {
      std::lock_guard lock(mutex_);
      if (s.place.is_linked()) order_.erase(order_.iterator_to(s));
      s.listed = due;
      order_.insert(s);
      if (!timer_) {
        strand_.emplace(asio::make_strand(s.socket.get_executor()));
        timer_.emplace(*strand_);
      }
      const time_point at = step_up(due);
      if (at < armed_) {
        armed_ = at;
        sooner = true;
      }
    }
    if (sooner) asio::post(*strand_, [this] { arm(); });
  }

  void remove(State& s) {
    std::lock_guard lock(mutex_);
    if (s.place.is_linked()) order_.erase(order_.iterator_to(s));
    s.listed = kNever;
  }

 private:
  struct ByKey {
    bool operator()(const State& a, const State& b) const { return a.listed < b.listed; }
  };
  using Order = boost::intrusive::multiset<
      State, boost::intrusive::member_hook<State, decltype(State::place), &State::place>,
      boost::intrusive::compare<ByKey>, boost::intrusive::constant_time_size<false>>;

  // The first whole step of kSlack at or after `t`: never before the deadline.
  static time_point step_up(time_point t) {
    constexpr auto step = std::chrono::duration_cast<time_point::duration>(kSlack);
    const auto since = t.time_since_epoch();
    return time_point(since + (step - since % step) % step);
  }

  // Sets the timer for `armed_`, on the strand.
  void arm() {
    time_point at;
    {
      std::lock_guard lock(mutex_);
      at = armed_;
    }
    if (at == set_for_ || at == kNever) return;
    set_for_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, at](const error_code& ec) {
      if (!ec) fired(at);
    });
  }

  // The timer set for `at` fired: the streams whose deadlines have passed hear of it.
  void fired(time_point at) {
    if (at != set_for_) return;
    set_for_ = kNever;
    std::vector<std::pair<std::shared_ptr<State>, time_point>> passed;
    {
      std::lock_guard lock(mutex_);
      const time_point now = std::chrono::steady_clock::now();
      // A stream taken off here keeps its `listed`: it still waits under that deadline, which
      // it hears of next.
      while (!order_.empty() && order_.begin()->listed <= now) {
        State& s = *order_.begin();
        order_.erase(order_.begin());
        // One that is being destroyed takes itself off, and has nothing left to end.
        if (auto alive = s.weak_from_this().lock()) passed.emplace_back(std::move(alive), s.listed);
      }
      armed_ = order_.empty() ? kNever : step_up(order_.begin()->listed);
    }
    for (auto& entry : passed) {
      auto ex = entry.first->socket.get_executor();
      asio::post(ex, [s = std::move(entry.first), due = entry.second] { s->passed(due); });
    }
    arm();
  }

  // The context ends: its timer goes now, while the timer's own service is still there.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    order_.clear();
    armed_ = kNever;
    timer_.reset();
    strand_.reset();
  }

  std::mutex mutex_;
  Order order_;                      // under mutex_
  time_point armed_ = kNever;        // under mutex_: what the timer is to be set for
  std::optional<asio::strand<asio::any_io_executor>> strand_;  // made with the first stream listed
  std::optional<asio::steady_timer> timer_;                     // used on strand_ only
  time_point set_for_ = kNever;                                 // on strand_: what the timer is set for
};

SocketStream::State::State(asio::ip::tcp::socket s, ssl_st* session)
    : socket(std::move(s)), ssl(session), deadlines(Deadlines::of(socket.get_executor())) {
  // A connection the listener took is non-blocking already (listening.hpp).
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
}

SocketStream::State::~State() {
  if (listed != kNever) unlist();
  if (ssl) SSL_free(ssl);
}

void SocketStream::State::list() { deadlines.add(*this, deadline); }

void SocketStream::State::unlist() { deadlines.remove(*this); }

void SocketStream::State::passed(time_point due) {
  if (listed == due) expire();
}

void SocketStream::State::expire() {
  if (listed != kNever) unlist();
  for (int side : {kReading, kWriting})
    if (waiting[side]) timed_out[side] = true;
  close();
}

void SocketStream::State::close() {
  if (!socket.is_open()) return;
  if (ssl) send_close_notify(ssl);
  error_code ec;
  socket.close(ec);
}

SocketStream::SocketStream(asio::ip::tcp::socket socket, ssl_st* ssl)
    : state_(std::make_shared<State>(std::move(socket), ssl)) {}

SocketStream::~SocketStream() {
  if (!state_) return;
  // A wait still pending holds the state, not the connection: the socket closes now.
  if (state_->listed != kNever) state_->unlist();
  state_->close();
}

namespace {

// What a call on the non-blocking socket answered, as an operation's outcome.
template <class Outcome>
Outcome outcome_of(std::size_t n, const error_code& ec, typename Outcome::Kind retry) {
  if (!ec) return {Outcome::Done, n};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {retry};
  return {Outcome::Failed, 0, ec};
}

}  // namespace

PlainStream::Outcome PlainStream::read(State& s, asio::mutable_buffer b) {
  error_code ec;
  std::size_t n;
  do n = s.socket.read_some(b, ec);
  while (ec == asio::error::interrupted);
  return outcome_of<Outcome>(n, ec, Outcome::WantRead);
}

PlainStream::Outcome PlainStream::write(State& s, const Pieces& p) {
  error_code ec;
  std::size_t n;
  do n = s.socket.write_some(std::span<const asio::const_buffer>(p.pieces, p.count), ec);
  while (ec == asio::error::interrupted);
  return outcome_of<Outcome>(n, ec, Outcome::WantWrite);
}

}  // namespace tovek::web
