#pragma once
// The settings of one web application: what build_server_config reads from the configuration for
// the HTTPS listener (tls true) or the plain-HTTP listener (tls false).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "config/config.hpp"
#include "http/tls.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/settings.hpp"

namespace tovek::http {

struct WebServerSettings {
  // The key of the private cookies: all 64 bytes feed the key derivation.
  std::array<uint8_t, 64> secret_key{};
  // Colours in the web framework's own console output.
  bool cli_colors = false;
  web::ShutdownSettings shutdown;
  // The IP literal to bind, in its canonical text ("0.0.0.0", "::", "192.0.2.7").
  std::string address = "0.0.0.0";
  uint16_t port = 0;
  // HTTPS listener only.
  std::optional<web::TlsSettings> tls;
  // Plain-HTTP listener only: the header from which a TLS-terminating proxy in front of the
  // listener tells the scheme the client used.
  std::optional<std::string> proxy_proto_header;
};

// What build_server_config takes from outside the configuration; tests put their own in place.
struct ServerConfigSources {
  TlsSources tls;
  // Fills the span with random bytes; false when the source failed.
  std::function<bool(std::span<uint8_t>)> random;
  // The platform's settings and certificate store, and the system's random source.
  static ServerConfigSources platform();
};

// The settings of the HTTPS (tls true) or plain-HTTP (tls false) application. The error is the
// text of whichever read or step failed.
Expected<WebServerSettings, Error> build_server_config(const config::ConfigStore& store, bool tls,
                                                       const ServerConfigSources& sources);
// The same on the process-wide configuration and the platform.
Expected<WebServerSettings, Error> build_server_config(bool tls);

// Warns (target tovek::http) when the configured cookie key (session:keys or session:secret) is
// shorter than 32 bytes: a short text has little entropy whatever it is stretched into. Start-up
// calls it once; the key itself is never logged.
void warn_short_cookie_key(const config::ConfigStore& store);

}  // namespace tovek::http
