#pragma once
// Bytes sent as they are to a loopback listener, plain or over TLS, and everything that came back
// until the server closed the connection: for requests that no ordinary client would send.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovek::test {

// Sends `bytes` in one write and reads until the server closes (or `limit` passes); with `then`,
// sends that once the first bytes of the answer have come (after an upgrade's answer, say). The
// client never ends the connection itself before the server does, and the TLS client sends no
// close_notify and checks no certificate. Empty when the connection could not be made.
std::string raw_exchange(uint16_t port, bool tls, std::string_view bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(10), std::string_view then = {});

// A client that sends `bytes`, then `more` bytes of filler in pieces, all before it reads anything,
// and then reads until the connection ends: whether everything went out, what came back, and
// whether the server ended the connection in order (its close_notify over TLS, its FIN over
// plain TCP) rather than by a reset or not at all within `limit`.
struct SentThenRead {
  bool sent = false;
  std::string got;
  bool orderly = false;
};
SentThenRead send_then_read(uint16_t port, bool tls, std::string_view bytes, std::size_t more,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

// What came back, and whether the server ended the connection (its FIN or a reset, with or
// without close_notify) rather than the client's limit for a read.
struct RawEnd {
  std::string got;
  bool closed = false;
};

// As raw_exchange, but the last bytes sent (`then`, or `bytes` without it) leave in one segment
// with the client's FIN: the socket is corked, written, and its sending side shut down. The server
// sees the request's end and the connection's in one event. `limit` bounds each read.
RawEnd raw_exchange_with_fin(uint16_t port, bool tls, std::string_view bytes, std::chrono::milliseconds limit,
                             std::string_view then = {});

}  // namespace tovek::test
