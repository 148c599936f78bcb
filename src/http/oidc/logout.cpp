/*
 * Ends the local session first and then picks where the browser goes, so a provider that cannot be
 * reached does not keep the user logged in here. With a client and an end-session endpoint the
 * browser is sent to the provider; without a client it goes to "/", and without the endpoint to
 * the local names.jdb logout. The callback route only sends the returning browser on to "/".
 */
#include "http/oidc/logout.hpp"

#include "http/oidc/oidc_client.hpp"
#include "http/session/authenticated_session.hpp"
#include "log/log.hpp"
#include "web/url.hpp"
#include "web/web.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

web::Task<web::Outcome<web::Response>> logout(web::Request& req) {
  WEB_TRY(config, web::State<OIDCConfig>::from_request(req));
  WEB_TRY(lock, web::State<OIDCClientLock>::from_request(req));
  // Having no session is no error: the provider's logout is still started for such a browser.
  if (auto session = web::optional(co_await session::AuthenticatedSession::from_request(req))) {
    TLOG_DEBUG(LOG_TARGET, "Logging out user.");
    session->logout();
    session.reset();  // released now: the store forgets the session and the cookie goes
  }
  auto client = co_await get_or_refresh_client(*lock);
  if (!client) {
    TLOG_ERROR(LOG_TARGET, "Failed to get OIDC client: {}", client.error().message());
    co_return web::redirect_found("/");
  }
  if (!client->end_session_endpoint) {
    TLOG_DEBUG(LOG_TARGET, "No end_session_endpoint from OIDC provider metadata, fallback to names.jdb?logout.");
    co_return web::redirect_found("/names.jdb?logout");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first entry is the login redirect, the second the return after logout. With another count,
  // such as 1 or 3, no pairs are added and the browser goes to the bare endpoint.
  if (config->redirect_uris.size() == 2) {
    const std::string& back = config->redirect_uris[1];
    if (auto parsed = web::parse_absolute_uri(back); parsed)
      pairs = {{"client_id", config->client_id}, {"post_logout_redirect_uri", back}};
    else
      TLOG_WARN(LOG_TARGET, "Failed to parse logout redirect URI from client:redirect_uris[1]: {}", parsed.error());
  }
  co_return web::redirect_found(with_query_pairs(*client->end_session_endpoint, pairs));
}

web::Task<web::Outcome<web::Response>> logout_callback(web::Request&) { co_return web::redirect_temporary("/"); }

}  // namespace

web::Route oidc_logout() {
  return web::Route{.name = "oidc_logout", .method = web::Method::Get, .uri = "/QX_Logout", .rank = 1,
                    .handler = logout};
}

web::Route oidc_logout_callback() {
  return web::Route{.name = "oidc_logout_callback", .method = web::Method::Get, .uri = "/logout/callback",
                    .handler = logout_callback};
}

}  // namespace tovek::http::oidc
