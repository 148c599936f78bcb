#include "web/lingering.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "web/detail/lingering.hpp"
#include "web/detail/websocket_impl.hpp"

namespace tovek::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using rt::kTuple;

// What a lingering close reads is dropped unseen, so the closes on one thread share one buffer.
thread_local std::array<char, 64 * 1024> dropped;

// Reads of a peer that keeps sending before the others on the worker get their turn.
constexpr unsigned kReadsBeforeYield = 16;

bool would_wait(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

Task<void> linger_and_close(tcp::socket& socket, const LingerLimits& limits,
                            std::chrono::steady_clock::time_point began) {
  using namespace asio::experimental::awaitable_operators;
  if (!socket.is_open()) co_return;
  boost::system::error_code ec;
  // A peer that is gone already (its reset came) has nothing of ours left to take.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) socket.non_blocking(true, ec);
  const auto until = began + limits.time;
  asio::steady_timer timer(socket.get_executor());
  std::size_t total = 0;
  unsigned reads = 0;
  while (!ec && total < limits.bytes) {
    const std::size_t n = socket.read_some(asio::buffer(dropped), ec);
    if (!ec) {
      total += n;
      if (++reads % kReadsBeforeYield == 0) co_await asio::post(socket.get_executor(), asio::use_awaitable);
      continue;
    }
    // The end of the peer's stream, a reset, or the socket closed by the listener's shutdown.
    if (!would_wait(ec)) break;
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::min(until, now + limits.timeout);
    if (due <= now) break;
    timer.expires_at(due);
    auto woke = co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
    if (woke.index() == 1) break;
    ec = std::get<0>(std::get<0>(woke));  // a cancel by the shutdown ends it
  }
  socket.close(ec);
}

Task<void> close_lingering(WsStream& ws, tcp::socket& beside) { co_await ws.impl().close_lingering(&beside); }

}  // namespace tovek::web
