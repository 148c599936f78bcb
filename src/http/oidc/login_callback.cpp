/*
 * Finishes a login when the browser returns from the provider. callback reads the query, hands
 * code and state to complete_oidc_login, looks up the person for the resulting subject and starts
 * a session with the provider's data, each step running only if the one before it succeeded. The
 * handler itself answers 422 for a missing state, 500 for unusable query parameters and 401 when
 * the login or the lookup fails.
 */
#include "http/oidc/login_callback.hpp"

#include "http/oidc/complete_login.hpp"
#include "http/session/guards.hpp"
#include "http/session/session_start.hpp"
#include "japi/japi.hpp"
#include "log/log.hpp"
#include "pelmar/person_lookup.hpp"
#include "web/web.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

std::optional<std::string> field(const web::FormFields& f, std::string_view name) {
  auto v = f.first(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

web::Task<web::Outcome<web::Response>> callback(web::Request& req) {
  WEB_TRY(config, web::State<OIDCConfig>::from_request(req));
  WEB_TRY(lock, web::State<OIDCClientLock>::from_request(req));
  WEB_TRY(unauth, co_await session::UnauthenticatedSession::from_request(req));
  WEB_TRY(fields, req.query_fields());
  const auto state = field(fields, "state");
  // Checked before the error fields, so a provider error that comes without a state ends here as
  // well.
  if (!state) {
    TLOG_INFO("tovek::web", "The query of {} has no field `state`.", req.route_name());
    co_return web::forward(web::status::UnprocessableEntity);
  }
  const auto code = field(fields, "code");
  const auto error = field(fields, "error");
  const auto description = field(fields, "error_description");

  if (error && description) {
    TLOG_ERROR(LOG_TARGET, "OIDC login callback {}: {}", *error, *description);
    co_return web::error(web::status::InternalServerError);
  }
  if (!code) {
    TLOG_ERROR(LOG_TARGET, "OIDC login callback: unexpected parameters.");
    co_return web::error(web::status::InternalServerError);
  }
  // The cookies go along because the pending login is filed under the value of the browser's
  // oidc_session_id cookie.
  auto result = co_await complete_oidc_login(*code, *state, req.cookies(), *config, *lock);
  if (!result) co_return web::error(web::status::Unauthorized);

  auto person = co_await pelmar::lookup_person(japi::string_to_jmbcs(result->subject));
  if (!person) {
    TLOG_ERROR(LOG_TARGET, "Name lookup failed.");
    // The subject goes only into the trace message and the failure text into the debug one; the
    // error line carries neither.
    TLOG_TRACE(LOG_TARGET, "Name lookup failed: user={}", result->subject);
    TLOG_DEBUG(LOG_TARGET, "Name lookup failed: {}", person.error().text());
    co_return web::error(web::status::Unauthorized);
  }
  co_return session::start_auth_session(unauth, *person, std::move(result->return_url), std::nullopt,
                                        std::move(result->oidc_session));
}

}  // namespace

web::Route oidc_login_callback() {
  return web::Route{.name = "oidc_login_callback", .method = web::Method::Get, .uri = "/callback?<callback_form..>",
                    .handler = callback};
}

}  // namespace tovek::http::oidc
