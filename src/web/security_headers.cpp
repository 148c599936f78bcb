#include "web/detail/security_headers.hpp"

#include "log/log.hpp"
#include "web/response.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace tovek::web {

void SecurityHeaders::on_launch(Server& server) {
  // Strict-Transport-Security only makes sense on an answer that came over TLS.
  if (server.settings().tls) hsts_.store(true, std::memory_order_relaxed);
}

void SecurityHeaders::on_response(const Request&, Response& res) {
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Permissions-Policy", "interest-cohort=()"},
  };
  for (const auto& [name, value] : kDefaults) {
    if (res.has_header(name))
      TLOG_WARN("web", "Security header {} already present; keeping the response's value.", name);
    else
      res.headers().add(name, std::string(value));
  }
  if (hsts_.load(std::memory_order_relaxed) && !res.has_header("Strict-Transport-Security"))
    res.headers().add("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace tovek::web
