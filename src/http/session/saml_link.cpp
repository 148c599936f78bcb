#include "http/session/saml_link.hpp"

#include "web/request.hpp"

namespace tovek::http::session {

web::Task<web::Outcome<SamlConfigRef>> saml_config(web::Request& req) {
  auto link = req.state<SamlLink>();
  if (!link) co_return web::forward(web::status::NotFound);
  co_return co_await link->config_for(req);
}

}  // namespace tovek::http::session
