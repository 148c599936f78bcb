#pragma once
// The lingering close (web/lingering.hpp) over any socket, and over the listener's streams: what
// the stream still holds to send and its close_notify first, then the socket's part.
// Includes Asio: only for the .cpp files of the web layer.

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "rt/as_tuple.hpp"
#include "web/detail/streams.hpp"
#include "web/settings.hpp"
#include "web/task.hpp"

namespace tovek::web {

// Ends the sending side of `socket` (the kernel sends what it holds first), reads and drops what
// the peer sends until it ends its side, a read fails or is cancelled, `limits.bytes` have come,
// `limits.timeout` passes without data or `began` + `limits.time` is reached; then closes it.
// A socket that is closed already is left as it is.
Task<void> linger_and_close(boost::asio::ip::tcp::socket& socket, const LingerLimits& limits,
                            std::chrono::steady_clock::time_point began);

// The same for a listener's stream: a TLS stream first sends the records it still holds and its
// close_notify, waiting for room no longer than a read would be waited for.
template <class Stream>
Task<void> close_lingering(Stream& stream, const LingerLimits& limits) {
  const auto began = std::chrono::steady_clock::now();
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!stream.socket().is_open()) co_return;
    stream.expires_after(std::min(limits.timeout, limits.time));
    co_await stream.async_close_notify(rt::kTuple);  // a time-out closes the socket
  }
  co_await linger_and_close(stream.socket(), limits, began);
}

}  // namespace tovek::web
