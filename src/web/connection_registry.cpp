/*
 * Tracks the open connections and ends them in stages at shutdown. Stopping first refuses new
 * entries, then asks each connection to finish, cancels those left after the grace period and, if
 * the settings say so, closes the rest. The mutex guards the set, the stopping flag and the
 * wake-up callback that removal of the last connection fires.
 */
#include "web/detail/connection_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "log/log.hpp"
#include "rt/as_tuple.hpp"
#include "web/detail/tls_stream.hpp"

namespace tovek::web {

namespace asio = boost::asio;

using rt::kTuple;

void Connection::cancel() {
  stopping = cancelled = true;
  boost::beast::error_code ec;
  if (beside) {
    beside->cancel(ec);
    beside->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
  if (!socket) return;
  // Must precede the shutdown below, after which nothing more can be sent.
  if (tls) send_close_notify(tls);
  socket->cancel(ec);
  socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

void Connection::force_close() {
  stopping = cancelled = true;
  boost::beast::error_code ec;
  if (beside) beside->close(ec);
  if (!socket) return;
  if (tls) send_close_notify(tls);
  socket->close(ec);
}

bool ConnectionRegistry::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that sets the flag, so a connection is either in shutdown's first
  // snapshot or refused here.
  if (stopping_) return false;
  connections_.insert(c);
  return true;
}

void ConnectionRegistry::remove(const std::shared_ptr<Connection>& c) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(c);
    // Copied under the lock but called after it, since shut_down may clear the member meanwhile.
    if (stopping_ && connections_.empty()) wake = on_empty_;
  }
  if (wake) wake();
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::snapshot() {
  std::lock_guard lock(mutex_);
  return {connections_.begin(), connections_.end()};
}

bool ConnectionRegistry::empty() {
  std::lock_guard lock(mutex_);
  return connections_.empty();
}

Task<void> ConnectionRegistry::shut_down(const ShutdownSettings& settings) {
  auto ex = co_await asio::this_coro::executor;

  // Wake this coroutine when the last connection ends.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    on_empty_ = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  auto wait_empty = [this, timer](std::chrono::milliseconds d) -> Task<bool> {
    timer->expires_after(d);
    // An empty registry may get no further wake, and the wait would then last the whole period.
    if (empty()) co_return true;
    co_await timer->async_wait(kTuple);
    co_return empty();
  };
  auto each = [&](void (Connection::*step)()) {
    // The snapshot lets connections leave during the loop; the captured pointer keeps each alive
    // until its step runs on its own executor.
    for (auto& c : snapshot()) asio::post(c->home, [c, step] { ((*c).*step)(); });
  };

  // Idle connections close now; requests in flight have the grace period.
  each(&Connection::notice_shutdown);
  bool done = co_await wait_empty(settings.grace);
  if (!done) {
    TLOG_DEBUG("web", "Grace period over; cancelling the connections left.");
    each(&Connection::cancel);
    done = co_await wait_empty(settings.mercy);
  }
  if (!done && settings.force) {
    TLOG_DEBUG("web", "Mercy period over; closing the connections left.");
    each(&Connection::force_close);
    // Sockets are closed; what still runs is handler code that no longer has a connection.
    co_await wait_empty(std::chrono::milliseconds(200));
  }
  {
    std::lock_guard lock(mutex_);
    on_empty_ = nullptr;
  }
}

}  // namespace tovek::web
