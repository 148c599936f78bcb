#pragma once
// Reading and sending on a non-blocking socket without a round through the worker's queue: the
// call is made at once, and the socket is waited for (readable, writable) only when it has
// nothing to read or no room, so a socket that keeps up costs one system call a step and no wake.
// A caller that loops over a socket that always keeps up never lets the worker's other work run:
// it yields now and then itself. Includes Asio: only for .cpp files (and the relay's reader).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/as_tuple.hpp"

#include <cstddef>
#include <tuple>

namespace tovek::rt {

namespace detail {
inline bool would_wait(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
         ec == boost::asio::error::interrupted;
}
}  // namespace detail

// One read into `buffers` of `socket`, which is non-blocking: the bytes it took (none at the end
// of the stream, with eof), or the error.
template <class Socket, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(Socket& socket,
                                                                                    const Buffers& buffers) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(buffers, ec);
    if (!detail::would_wait(ec)) co_return std::tuple{ec, n};
    auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                               rt::kTuple);
    if (waited) co_return std::tuple{waited, std::size_t{0}};
  }
}

// One send of `buffers` (a gathered write) on `socket`, which is non-blocking: the bytes it took,
// at least one, or the error.
template <class Socket, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> send_some(Socket& socket,
                                                                                    const Buffers& buffers) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.send(buffers, 0, ec);
    if (!detail::would_wait(ec)) co_return std::tuple{ec, n};
    auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_write,
                                               rt::kTuple);
    if (waited) co_return std::tuple{waited, std::size_t{0}};
  }
}

}  // namespace tovek::rt
