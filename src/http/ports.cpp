#include "http/ports.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

namespace tovek::http {

uint16_t configured_port(std::string_view key, uint16_t fallback, bool warn) {
  auto value = config::config_get(key);
  if (!value || !(*value)->as_int()) return fallback;
  const int64_t port = *(*value)->as_int();
  if (port < 0 || port > 65535) {
    if (warn)
      TLOG_WARN("tovek", "{} {} is out of range (0 to 65535), using default {}.", key, port, fallback);
    return fallback;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace tovek::http
