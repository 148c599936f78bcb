/*
 * Builds the relay's route and the WebSocket handler that runs a session. Which of the two routes
 * is made is decided once, from the store's delay at that moment; both answer an upgrade with the
 * same channel.
 */
#include "jrpc/jrpc.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "config/config.hpp"
#include "jrpc/relay.hpp"
#include "rt/as_tuple.hpp"
#include "web/request.hpp"

namespace tovek::jrpc {

namespace {

std::optional<std::int64_t> delay_ms(const config::ConfigStore& store) {
  auto v = config::get_int(store, "delay_jrpc_in_ms");
  if (v && *v > 0) return v;
  return std::nullopt;
}

web::Task<void> wait_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(rt::kTuple);
}

}  // namespace

web::WsHandler jrpc_channel(RelayLimits limits) {
  // The limits are captured by value, since the handler runs after this call has returned.
  return [limits](web::WsStream& ws, web::ShutdownHandle shutdown) -> web::Task<void> {
    co_await proxy_jrpc_connection(ws, std::move(shutdown), limits);
  };
}

web::Route jrpc_route(const config::ConfigStore& store) {
  if (!delay_ms(store)) {
    return {.name = "proxy", .uri = "/jrpc-wss", .handler = [](web::Request& req) -> web::Task<web::Outcome<web::Response>> {
              WEB_TRY(upgrade, req.websocket());
              (void)upgrade;
              co_return web::Response::websocket(jrpc_channel());
            }};
  }
  // This handler keeps a reference to the store, which must outlive the route. If the delay later
  // drops to 0 the wait is skipped, but a route built without a delay never starts waiting.
  return {.name = "proxy_with_delay",
          .uri = "/jrpc-wss",
          .handler = [&store](web::Request& req) -> web::Task<web::Outcome<web::Response>> {
            // Checked before the wait, so a request that is no upgrade is not held up.
            WEB_TRY(upgrade, req.websocket());
            (void)upgrade;
            if (auto ms = delay_ms(store)) co_await wait_for(std::chrono::milliseconds(*ms));
            co_return web::Response::websocket(jrpc_channel());
          }};
}

web::Route jrpc_route() { return jrpc_route(config::config()); }

}  // namespace tovek::jrpc
