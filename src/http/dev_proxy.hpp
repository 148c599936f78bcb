#pragma once
// The development proxy: while the web client is being developed, GET requests whose first path
// segment contains "tovek-" are fetched from the development server that the configuration key
// `proxy` names, and its answer is relayed to the browser as it arrives. Nothing of the incoming
// request is passed on; the browser's request asking for authentication ("?auth=true") without
// a session is sent to the login page first.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/route.hpp"

namespace tovek::http::dev_proxy {

inline constexpr std::string_view LOG_TARGET = "tovek::http::dev_proxy";

// How long the development server may take. A server that cannot be reached in time, or that
// accepts and then does not answer, fails the request (503); one that stops in the middle of its
// body ends the relayed answer early.
struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};  // name resolution, TCP and TLS
  std::chrono::milliseconds answer{std::chrono::seconds(30)};   // from the start to the answer's head
  std::chrono::milliseconds total{std::chrono::minutes(5)};     // the whole exchange, body included
};

// The development server's answer: its status, its header fields (names in lower case, a name as
// often as it was sent) and its body, read piece by piece as the browser takes it.
struct ProxyResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  web::StreamNext body;
  std::optional<std::uint64_t> length;  // the announced length, when the server gave one
};

// The browser's answer: the status when the framework knows it (else 500), the header fields but
// the connection's own (Connection and the fields it names, Keep-Alive, Transfer-Encoding, TE,
// Trailer, Upgrade, Proxy-Connection; the length is the framework's), every Set-Cookie kept and
// any other repeated field as its last value, and the body streamed. A field value that is not
// visible ASCII or tab makes it error 500.
web::Outcome<web::Response> respond(ProxyResponse response);

// GET "/<kind>/<path..>?auth=true", rank 100: without a session, 302 to the login page with the
// request's path as return URL.
web::Route dev_proxy_noauth();
// GET "/<kind>/<path..>", rank 101: the development server's answer; 404 when `proxy` is not set,
// 503 when the development server cannot be asked. `store` must outlive the route; the overload
// without one reads the process-wide configuration.
web::Route dev_proxy_route(const config::ConfigStore& store, Timeouts timeouts = {});
web::Route dev_proxy_route();

}  // namespace tovek::http::dev_proxy
