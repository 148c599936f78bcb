#pragma once
// The listeners' host and ports from the configuration. A port outside 0..65535 would otherwise wrap
// to another port (65536 to 0, which switches the listener off), so it falls back to the default
// with a warning instead.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/expected.hpp"

namespace tovek::http {

inline constexpr std::string_view DEFAULT_HOST = "0.0.0.0";
inline constexpr uint16_t DEFAULT_HTTPS_PORT = 9443;
inline constexpr uint16_t DEFAULT_HTTP_PORT = 9080;

// `host` as written, for what must name it (the HTTPS listener's certificate): the error of the
// read, or a value type error when it is no string.
Expected<std::string, config::ConfigError> configured_host_text(const config::ConfigStore& store);
// The same, or DEFAULT_HOST when it cannot be read or is no string: the host the listeners are
// named by and the HTTPS address names when the request names none.
std::string configured_host(const config::ConfigStore& store);

// `key` ("port" or "httpPort") when it is a YAML integer in 0..65535; otherwise `fallback`, with a
// warning when the value was an integer out of range. `warn` false reads silently (for readers
// that run on every request).
uint16_t configured_port(const config::ConfigStore& store, std::string_view key, uint16_t fallback,
                         bool warn = true);
// The HTTPS listener's port (`port`, DEFAULT_HTTPS_PORT) and the plain-HTTP one's (`httpPort`,
// DEFAULT_HTTP_PORT), as configured_port reads them.
uint16_t https_port(const config::ConfigStore& store, bool warn = true);
uint16_t http_port(const config::ConfigStore& store, bool warn = true);

}  // namespace tovek::http
