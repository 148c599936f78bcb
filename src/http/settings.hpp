#pragma once
// The settings of one web application: what build_server_config reads from the configuration for
// the HTTPS listener (tls true) or the plain-HTTP listener (tls false), as the framework's settings.

#include <cstdint>
#include <functional>
#include <span>

#include "config/config.hpp"
#include "http/tls.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/settings.hpp"

namespace tovek::http {

// What build_server_config takes from outside the configuration; tests put their own in place.
struct ServerConfigSources {
  TlsSources tls;
  // Fills the span with random bytes; false when the source failed.
  std::function<bool(std::span<uint8_t>)> random;
  // The platform's settings and certificate store, and the system's random source.
  static ServerConfigSources platform();
};

// The settings of the HTTPS (tls true) or plain-HTTP (tls false) application: the framework's
// defaults with the cookie key (all 64 bytes feed the key derivation), the address to bind (an IP
// literal in its canonical text: "0.0.0.0", "::", "192.0.2.7"), the port and the console colours;
// the HTTPS listener's TLS settings, or the plain one's header from which a TLS-terminating proxy
// in front of it tells the scheme the client used. The error is the text of whichever read or step
// failed.
Expected<web::Settings, Error> build_server_config(const config::ConfigStore& store, bool tls,
                                                   const ServerConfigSources& sources);
// The same on the process-wide configuration and the platform.
Expected<web::Settings, Error> build_server_config(bool tls);

// Warns (target tovek::http) when the configured cookie key (session:keys or session:secret) is
// shorter than 32 bytes: a short text has little entropy whatever it is stretched into. Start-up
// calls it once; the key itself is never logged.
void warn_short_cookie_key(const config::ConfigStore& store);

}  // namespace tovek::http
