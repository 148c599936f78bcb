/*
 * Gathers the facts of a request and its response for the access logger, and reads the
 * configuration switch that turns the log on.
 */
#include "http/access_log_hook.hpp"

#include "config/config.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/settings.hpp"

namespace tovek::http {

bool access_log_enabled() {
  auto v = config::config_get("access_log:enabled");
  // A failed read, a missing value and a non-boolean all count as off.
  return v && *v && (*v)->as_bool() && *(*v)->as_bool();
}

void AccessLogHook::on_response(const web::Request& req, web::Response& res) {
  if (!logger_.enabled()) return;
  const auto real_ip = req.header(req.settings().real_ip_header);
  const std::string& peer = req.peer().address;
  log::access::RequestFacts facts;
  facts.real_ip = real_ip;
  // The address "-" is not passed on as a peer.
  if (peer != "-") facts.peer = peer;
  facts.method = req.method_text();
  facts.referer = req.header("referer");
  facts.status = res.status().code;
  facts.path = req.raw_path();
  facts.query = req.raw_query();
  logger_.on_response(facts);
}

}  // namespace tovek::http
