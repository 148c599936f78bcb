#pragma once
// The listeners' ports from the configuration. A port outside 0..65535 would otherwise wrap to
// another port (65536 to 0, which switches the listener off), so it falls back to the default with
// a warning instead.

#include <cstdint>
#include <string_view>

#include "config/config.hpp"

namespace tovek::http {

inline constexpr uint16_t DEFAULT_HTTPS_PORT = 9443;
inline constexpr uint16_t DEFAULT_HTTP_PORT = 9080;

// `key` ("port" or "httpPort") when it is a YAML integer in 0..65535; otherwise `fallback`, with a
// warning when the value was an integer out of range. `warn` false reads silently (for readers
// that run on every request).
uint16_t configured_port(const config::ConfigStore& store, std::string_view key, uint16_t fallback,
                         bool warn = true);
// The same on the process-wide configuration.
uint16_t configured_port(std::string_view key, uint16_t fallback, bool warn = true);

}  // namespace tovek::http
