/*
 * Derives narrower request guards from the session that AuthenticatedSession resolves, or, for the
 * deploy database path, from the login configuration. Because that resolution is kept per request,
 * several of these guards can run on one request without starting a second session.
 */
#include "http/session/guards.hpp"

#include "config/config.hpp"
#include "http/session/authenticated_session.hpp"
#include "http/session/saml_link.hpp"
#include "log/log.hpp"
#include "web/request.hpp"

namespace tovek::http::session {

web::Task<web::Outcome<UnauthenticatedSession>> UnauthenticatedSession::from_request(web::Request& req) {
  {
    auto session = co_await AuthenticatedSession::from_request(req);
    if (session) co_return web::forward(web::status::Ok);  // the handle is released here
  }
  // Reached for a request without a session, but also when the guard above failed for lack of
  // settings or store; checking both again turns that case into the error 500.
  auto store = req.state<StoreType>();
  auto settings = req.state<SessionConfig>();
  if (!settings || !store) co_return web::error(web::status::InternalServerError);
  co_return UnauthenticatedSession{&req, settings, store};
}

web::Task<web::Outcome<Server>> Server::from_request(web::Request& req) {
  auto session = co_await AuthenticatedSession::from_request(req);
  if (!session) co_return web::forward(web::status::Ok);
  // The name is copied out of the session, so the result stays valid after this handle is released
  // on return.
  co_return of(*session);
}

web::Outcome<Server> Server::of(const AuthenticatedSession& session) {
  if (auto cn = session.home_server_cn()) return Server{std::move(*cn)};
  TLOG_WARN("tovek::http::session", "User ({}) missing server in session.", session.user());
  return web::error(web::status::InternalServerError);
}

web::Task<web::Outcome<DeployJdb>> DeployJdb::from_request(web::Request& req) {
  // The process's configuration never changes once loaded: two key walks per request (and the
  // error texts a missing key makes) are needed only once.
  static const bool vault =
      config::get_string("oidc:federated_login:vault_scope") && config::get_string("oidc:federated_login:vault_aud");
  // With both vault texts set, the request is not examined at all; the SAML configuration is read
  // only without them.
  if (vault) co_return DeployJdb{std::string(PATH)};
  auto saml = saml_config(req);
  if (!saml) co_return saml.declined();
  co_return DeployJdb{std::string(PATH)};
}

}  // namespace tovek::http::session
