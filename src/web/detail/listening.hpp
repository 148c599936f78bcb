#pragma once
// The listener's sockets: one listening socket, with a descriptor of its own for each worker, and
// the accept that hands each connection over as the streams want it.
//
// Every worker waits on the one socket, so the next connection is taken by whichever worker is
// free first, never left queued behind a busy one. (Sockets of their own sharing the port,
// SO_REUSEPORT, would wake one worker a connection, but the kernel puts each connection in the
// queue of one of them by a hash of its addresses, where it waits while another worker idles:
// measured, fewer handshakes a second for no less processor time a handshake.)
//
// A connection is accepted non-blocking and close-on-exec in the one call (accept4), with
// TCP_NODELAY, which it inherits from the listening socket; Asio learns that it is non-blocking
// without asking the kernel again, and that its descriptor is its own (so that its close takes it
// out of the reactor's epoll set by closing it, not by an epoll_ctl of its own). The accept waits
// as Asio's own does: it tries first, and waits only after finding nothing, with no epoll_ctl (the
// socket stays registered edge-triggered, and a new connection raises an event of its own).
// A take brings one connection. (Emptying the queue into one completion saves an epoll_wait a
// connection only while many wait: measured on two workers, 0.8 system calls fewer of 23 a
// connection with 32 clients connecting at once, but 0.2 more with 8, each take then ending on
// a failed accept4 that the one-at-a-time take, finding the next connection queued, never makes;
// and no difference in processor time a connection beyond the noise. It would also hand the one
// worker a whole burst to pass on.)
//
// Both the take and the adoption of its descriptor (listening.cpp) work with Asio's reactor and
// the state it keeps beside a socket, which are not its public interface: they are checked for the
// one Boost version the build takes, and a test (AConnectionCostsTheReactorOnlyItsRegistration,
// ATakenConnectionIsNonBlockingCloseOnExecAndUndelayed) fails when they stop doing what they say.
//
// Includes Asio: only for the .cpp files of the web layer.

#include <boost/version.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "util/expected.hpp"

static_assert(BOOST_VERSION == 108100,
              "the listener's take and adoption use Asio 1.81's reactor operation and socket state: "
              "check them against this version's before moving the pin");

namespace tovek::web {

// A listening socket: Asio's socket for the descriptor (an acceptor keeps its own state out of
// reach), listening and taking connections by itself.
class ListeningSocket : public boost::asio::basic_socket<boost::asio::ip::tcp> {
 public:
  explicit ListeningSocket(const boost::asio::any_io_executor& ex);

  void listen(boost::system::error_code& ec);

  // Completes with (error_code, descriptor, peer) once a connection is taken: the descriptor is
  // the caller's to own. Closing the socket ends a wait with operation_aborted; nothing else
  // cancels it. One at a time, on the socket's executor.
  template <class Token>
  auto async_take(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, int, endpoint_type)>(
        [this](auto handler) { take(std::move(handler)); }, token);
  }

 private:
  template <class Handler, class IoExecutor>
  class TakeOp;
  template <class Handler>
  void take(Handler handler);
  boost::asio::detail::reactor* reactor_;
};

template <class Handler, class IoExecutor>
class ListeningSocket::TakeOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(TakeOp);

  TakeOp(Handler& handler, const IoExecutor& ex, int fd)
      : reactor_op(boost::system::error_code(), &TakeOp::do_perform, &TakeOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, ex),
        fd_(fd) {}

  // Run at the start while the reactor has no record of the queue being empty, and on every
  // event. A connection that was gone before it was taken is passed over.
  static status do_perform(reactor_op* base) {
    TakeOp* o = static_cast<TakeOp*>(base);
    for (;;) {
      socklen_t length = static_cast<socklen_t>(o->from_.capacity());
      const int fd = ::accept4(o->fd_, o->from_.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        o->from_.resize(length);
        o->taken_ = fd;
        return done;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::system::system_category());
      return done;
    }
  }

  static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    namespace detail = boost::asio::detail;
    TakeOp* o = static_cast<TakeOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    const int taken = o->taken_;
    detail::binder3<Handler, boost::system::error_code, int, endpoint_type> handler(o->handler_, o->ec_, taken,
                                                                                    o->from_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    } else if (taken >= 0) {
      ::close(taken);  // the context went with the connection still unclaimed
    }
  }

 private:
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
  int fd_;
  int taken_ = -1;
  endpoint_type from_;
};

template <class Handler>
void ListeningSocket::take(Handler handler) {
  namespace detail = boost::asio::detail;
  using Op = TakeOp<Handler, executor_type>;
  const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  auto& impl = impl_.get_implementation();
  p.p = new (p.v) Op(handler, impl_.get_executor(), impl.socket_);
  reactor_->start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
  p.v = p.p = nullptr;
}

// A socket listening on `at` (reusing the address, both IP versions on "::", with TCP_NODELAY),
// with one non-blocking descriptor for each executor (at least one), each registered with its
// executor's reactor. The error is that of the first step that failed; none is left open then.
Expected<std::vector<std::unique_ptr<ListeningSocket>>, boost::system::error_code> listen_on(
    const boost::asio::ip::tcp::endpoint& at, std::span<const boost::asio::any_io_executor> executors);

// A tcp::socket on `home` that owns `fd`, a connection ListeningSocket took: registered with the
// reactor of home's context, and known to be non-blocking and no duplicate. On an error the
// descriptor is closed.
boost::asio::ip::tcp::socket adopt_connection(const boost::asio::any_io_executor& home,
                                              const boost::asio::ip::tcp& protocol, int fd,
                                              boost::system::error_code& ec);

}  // namespace tovek::web
