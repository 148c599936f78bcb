#pragma once
// Connecting out over TCP, the one way every client of the server does it: the host's addresses
// (an IP address as it is, any other name through the system's resolver on the blocking pool), a
// connection to the first of them that takes one, and TCP_NODELAY on it. Includes Asio, since the
// socket is the result: only for .cpp files.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/blocking.hpp"
#include "util/expected.hpp"

namespace tovek::rt {

// Why no connection was made, for each caller to word in its own lines.
struct ConnectError {
  enum class Kind : unsigned char {
    Unreachable,  // the host has no address, or none of its addresses took a connection
    Local,        // this process could not try (out of descriptors, memory or local ports; no
                  // runtime to resolve on), whatever the destination
    TimedOut,     // the deadline passed first
  };
  enum class Step : unsigned char { Resolve, Connect };
  Kind kind;
  Step step;
  // What the system answered, as Asio words it: the resolver's failure, the last address's
  // refusal, or "timed out".
  std::string text;
};

// A connection to `host` at `port`. With `by`, resolving and connecting end there at the latest,
// even when the resolver itself goes on (it cannot be called off; its answer is then dropped).
// Addresses are tried in the resolver's order, each with no bound of its own; a socket that
// cannot be made for want of local resources ends the attempts, since the next would fare the same.
Task<Expected<boost::asio::ip::tcp::socket, ConnectError>> connect_tcp(
    std::string host, std::uint16_t port, std::optional<std::chrono::steady_clock::time_point> by = std::nullopt);

}  // namespace tovek::rt
