#pragma once
// The relay session: the first packet names the server, the server's host is looked up, a TCP
// connection is made and the first packet forwarded; then two pumps copy traffic both ways until
// either side closes or fails or the server shuts down:
//   browser -> server: each binary message is written to the server unchanged; text messages are
//                      control messages ({"command":"pause"} / "resume");
//   server -> browser: each frame becomes one binary message, sent at once; while paused nothing
//                      is read from the server and nothing is sent ("paused" is checked just
//                      before each send), while the browser's messages still flow.
// Every failure is logged and ends the session; the connection to the server and the WebSocket
// (without a close message of the relay's own) then close together by the lingering close
// (web/lingering.hpp), so that what either peer was sent reaches it even while it still sends.
// A close frame from the browser or a protocol error (which the stream answers with its close)
// ends the session at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/shutdown.hpp"
#include "web/task.hpp"
#include "web/websocket.hpp"

namespace tovek::jrpc {

inline constexpr std::uint16_t DEFAULT_PORT = 1352;

// What a session bounds. Only the first message has bounds: once the relay stands it waits on
// both peers for as long as they stay connected.
struct RelayLimits {
  // For the whole first message after the upgrade; a socket that sends none, or only part of one,
  // would otherwise hold its connection and what it sent until the server stops.
  std::chrono::milliseconds first_message_time{30000};
  // The first message's size. It only names the server and carries the first packet, and until a
  // destination is known the session has no reason to hold more: a message past this is refused
  // at the head of the frame that would take it there, so a socket holds about this much at most.
  std::size_t first_message_size = 1024 * 1024;
};

web::Task<void> proxy_jrpc_connection(web::WsStream& ws, web::ShutdownHandle shutdown, RelayLimits limits = {});

// A server's host text from the directory ("host" or "host:port") as the relay's log names the
// address: the text unchanged when it holds a ':' anywhere, else followed by ":1352".
std::string server_address(std::string_view host);

// The host and port that a server's host text names: "host:port", "[v6]:port", "[v6]" or a host
// alone, which gets 1352, as does a bare IPv6 literal ("fe80::1", more than one ':' and no
// brackets: its last group is no port). None when the port is not a number from 0 to 65535.
struct HostPort {
  std::string host;
  std::uint16_t port = DEFAULT_PORT;
};
std::optional<HostPort> split_address(std::string_view address);

}  // namespace tovek::jrpc
