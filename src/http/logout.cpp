/*
 * Ends the local session first and only then deals with the SAML provider, so a failure on the
 * provider's side cannot keep the user logged in here. What the provider's logout needs is
 * gathered while the session still exists. Each path ends in a redirect, to HOME or to the
 * provider.
 */
#include "http/logout.hpp"

#include <optional>
#include <string>
#include <utility>

#include "http/session/authenticated_session.hpp"
#include "http/session/saml_link.hpp"
#include "log/log.hpp"
#include "web/request.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http";
constexpr std::string_view HOME = "/tovek/";

web::Task<web::Outcome<web::Response>> end_session(web::Request& req) {
  // A failed guard becomes an empty optional here, so a request without a session is redirected
  // instead of getting an error.
  auto session = web::optional(co_await session::AuthenticatedSession::from_request(req));
  auto saml = web::optional(session::saml_config(req));
  if (!session) co_return web::redirect_found(HOME);

  // Copied out now because the session object is destroyed two lines further down.
  std::optional<std::string> name_id = session->saml_name_id();
  session->logout();
  session.reset();  // its release removes the stored session and deletes the cookie

  if (!saml) co_return web::redirect_found(HOME);
  auto link = req.state<session::SamlLink>();
  auto url = link->build_logout_redirect(std::move(*saml), std::move(name_id));
  if (!url) {
    TLOG_WARN(LOG_TARGET, "Failed to build SAML logout request.");
    TLOG_DEBUG(LOG_TARGET, "Failed to build SAML logout request: {}", url.error().text());
    co_return web::redirect_found(HOME);
  }
  co_return web::redirect_found(*url);
}

}  // namespace

web::Route logout() {
  return web::Route{.name = "logout", .method = web::Method::Get, .uri = "/QX_Logout?<return>", .rank = 2,
                    .format = std::nullopt, .handler = end_session};
}

}  // namespace tovek::http
