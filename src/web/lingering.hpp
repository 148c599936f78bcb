#pragma once
// The lingering close, for a connection whose peer may still be sending when this side is done
// with it (a relay's two ends): whatever was written goes out, the sending side ends (after
// close_notify on TLS), and what the peer still sends is read and dropped until it ends its own
// side or the bounds of LingerLimits (web/settings.hpp) are reached; then the socket closes.
//
// Closing at once would lose data: a socket closed with unread bytes answers with a reset, and the
// peer's system then drops what it had not yet taken of ours (RFC 1122 4.2.2.13), a TLS
// stream's close_notify included. The listener closes its own connections this way (an answer
// that closes the connection while a body may still come, an upgraded connection's end); a
// listener's shutdown cuts a lingering connection short when the grace period is over, as it
// cancels a request.
//
// Includes Asio, since a socket is the argument: only for .cpp files.

#include <boost/asio/ip/tcp.hpp>

#include "web/task.hpp"
#include "web/websocket.hpp"

namespace tovek::web {

// Ends the session of `ws` (no close frame of its own) and the connection `beside`, which the
// same session keeps to another peer, both by the lingering close at once, with the limits of
// the listener that accepted `ws`. The listener's shutdown ends both together.
Task<void> close_lingering(WsStream& ws, boost::asio::ip::tcp::socket& beside);

}  // namespace tovek::web
