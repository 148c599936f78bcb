/*
 * Finds the SamlLink managed in the request's shared state and lets it answer, or forwards 404
 * without one.
 */
#include "http/session/saml_link.hpp"

#include "web/request.hpp"

namespace tovek::http::session {

web::Outcome<SamlConfigRef> saml_config(web::Request& req) {
  auto link = req.state<SamlLink>();
  if (!link) return web::forward(web::status::NotFound);
  return link->config_for(req);
}

}  // namespace tovek::http::session
