/*
 * Turns the host and port settings of a configuration store into values ready for use. One host
 * reader reports why a read failed and the other, built on it, puts the default in place of the
 * error; both ports share one range-checked reader and differ in key and default.
 */
#include "http/ports.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

namespace tovek::http {

Expected<std::string, config::ConfigError> configured_host_text(const config::ConfigStore& store) {
  auto value = config::config_get(store, "host");
  if (!value) return make_unexpected(std::move(value.error()));
  const std::string* text = (*value)->as_string();
  if (!text) return make_unexpected(config::ConfigError{config::ConfigError::Kind::ValueTypeError, "host"});
  return *text;
}

std::string configured_host(const config::ConfigStore& store) {
  auto text = configured_host_text(store);
  return text ? std::move(*text) : std::string(DEFAULT_HOST);
}

uint16_t configured_port(const config::ConfigStore& store, std::string_view key, uint16_t fallback,
                         bool warn) {
  auto value = config::config_get(store, key);
  // A missing key or a value that is no integer gives the fallback silently, even when `warn` is
  // true.
  if (!value || !(*value)->as_int()) return fallback;
  const int64_t port = *(*value)->as_int();
  // Checked on the 64-bit value, before the cast narrows it: 65537 would become port 1. Zero is in
  // range and is returned as it is.
  if (port < 0 || port > 65535) {
    if (warn)
      TLOG_WARN("tovek::http", "The {} {} is outside 0..65535; using the default port {} instead.", key, port,
                fallback);
    return fallback;
  }
  return static_cast<uint16_t>(port);
}

uint16_t https_port(const config::ConfigStore& store, bool warn) {
  return configured_port(store, "port", DEFAULT_HTTPS_PORT, warn);
}

uint16_t http_port(const config::ConfigStore& store, bool warn) {
  return configured_port(store, "httpPort", DEFAULT_HTTP_PORT, warn);
}

}  // namespace tovek::http
