#pragma once
// The RPC relay's routes: "/jrpc-wss", whose WebSocket a relay session (jrpc/relay.hpp) runs. The
// relay's errors are in jrpc/error.hpp, the client's control message in jrpc/control.hpp, the
// first packet in jrpc/packet.hpp and the server's framing in jrpc/stream.hpp.

#include "jrpc/relay.hpp"
#include "web/route.hpp"
#include "web/websocket.hpp"

namespace tovek::config {
class ConfigStore;
}

namespace tovek::jrpc {

// GET "/jrpc-wss" at "/" of both listeners, with the framework's default rank and no session
// guard: `proxy`, or `proxy_with_delay` when `delay_jrpc_in_ms` is an integer above 0, which waits
// that long (read again for each request) before it answers the upgrade. A request that is no
// WebSocket upgrade is forwarded with 400.
web::Route jrpc_route(const config::ConfigStore& store);
web::Route jrpc_route();

// The relay session that the WebSocket channel of both routes runs after the upgrade; tests
// shorten its waits.
web::WsHandler jrpc_channel(RelayLimits limits = {});

}  // namespace tovek::jrpc
