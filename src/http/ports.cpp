#include "http/ports.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

namespace tovek::http {

uint16_t configured_port(std::string_view key, uint16_t fallback, bool warn) {
  return configured_port(config::config(), key, fallback, warn);
}

uint16_t configured_port(const config::ConfigStore& store, std::string_view key, uint16_t fallback,
                         bool warn) {
  auto value = config::config_get(store, key);
  if (!value || !(*value)->as_int()) return fallback;
  const int64_t port = *(*value)->as_int();
  if (port < 0 || port > 65535) {
    if (warn)
      TLOG_WARN("tovek::http", "The {} {} is outside 0..65535; using the default port {} instead.", key, port,
                fallback);
    return fallback;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace tovek::http
