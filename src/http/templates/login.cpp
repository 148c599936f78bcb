/*
 * Answers the login page's GET and POST requests, split by whether the browser already has a
 * session. The return_url of the query travels through all of it: with a session it is a redirect
 * target, without one it goes into the page's hidden field, comes back with the posted form and is
 * handed to login_lookup with the user name. In redirect_logged_in and post_login the session
 * guard runs first, and its refusal leaves the handler through WEB_TRY, which lets a route of a
 * later rank take over.
 */
#include "http/templates/login.hpp"

#include <utility>

#include "http/session/authenticated_session.hpp"
#include "http/session/guards.hpp"
#include "http/session/session_start.hpp"
#include "http/templates/templates.hpp"
#include "http/templates/translations.hpp"
#include "log/log.hpp"
#include "web/request.hpp"

namespace tovek::http::templates {
namespace {

using session::AuthenticatedSession;
using session::UnauthenticatedSession;

// The query's return_url, form-decoded; one that cannot be decoded counts as absent.
std::optional<std::string> query_return_url(const web::Request& req) {
  auto value = req.query_value("return_url");
  if (!value) return std::nullopt;
  return std::move(*value);
}

web::Task<web::Outcome<web::Response>> redirect_logged_in(web::Request& req) {
  WEB_TRY(session, co_await AuthenticatedSession::from_request(req));
  // The query's URL is followed only when is_local_return_url accepts it, as whoever wrote the
  // link chose it; otherwise the session's own return URL decides.
  if (auto url = query_return_url(req); url && session::is_local_return_url(*url)) co_return web::redirect_found(*url);
  co_return session.redirect_to_return_url();
}

web::Task<web::Outcome<web::Response>> show_login_page(web::Request& req) {
  const std::string lang = request_language(req);
  Template page{"login.html", {}};
  page.context["version"] = TOVEK_VERSION;
  page.context["lang"] = lang;
  page.context["title"] = translate(lang, "Zorvik Tovek Log In");
  page.context["login_header"] = translate(lang, "Log in to Zorvik Tovek");
  page.context["label_username"] = translate(lang, "Username");
  page.context["username_error"] = translate(lang, "Please enter a valid username");
  page.context["label_log_in"] = translate(lang, "Log in");
  page.context["copyright_footer"] = copyright_footer(lang);
  // An absent return_url becomes an empty string, so the placeholder has a value in either case.
  page.context["return_url"] = query_return_url(req).value_or(std::string());
  co_return render_template(req, page);
}

web::Task<web::Outcome<web::Response>> post_login(web::Request& req) {
  // With a valid session the body is not read: login_err sends the browser to "/login".
  WEB_TRY(unauth, co_await UnauthenticatedSession::from_request(req));
  WEB_TRY(fields, req.form());
  WEB_TRY(form, Login::from_fields(fields));
  co_return co_await session::login_lookup(std::move(form.USERID), std::move(form.return_url), unauth);
}

// Browsers follow this redirect with a GET, which gives logged_in its turn.
web::Task<web::Outcome<web::Response>> back_to_login(web::Request&) { co_return web::redirect_found("/login"); }

web::Route make_route(std::string name, web::Method method, std::string uri, int rank, web::Handler handler) {
  return web::Route{.name = std::move(name), .method = method, .uri = std::move(uri), .rank = rank,
                    .format = std::nullopt, .handler = std::move(handler)};
}

}  // namespace

web::Outcome<Login> Login::from_fields(const web::FormFields& fields) {
  Login form;
  bool missing = false;
  // Notes a missing field and goes on, so that one post reports them all: with only USERID sent,
  // URL and return_url are both logged before the single 422. Only presence is tested here, not
  // content.
  auto take = [&](std::string_view name, std::string& out) {
    if (auto v = fields.first(name)) {
      out = std::string(*v);
    } else {
      TLOG_INFO("web::request", "Form field {}: missing", name);
      missing = true;
    }
  };
  take("URL", form.URL);
  take("USERID", form.USERID);
  take("return_url", form.return_url);
  if (missing) return web::error(web::status::UnprocessableEntity);
  return form;
}

web::Route logged_in() { return make_route("logged_in", web::Method::Get, "/?<return_url>", 1, redirect_logged_in); }
web::Route login_form() { return make_route("login_form", web::Method::Get, "/?<return_url>", 4, show_login_page); }
web::Route login() { return make_route("login", web::Method::Post, "/", 1, post_login); }
web::Route login_err() { return make_route("login_err", web::Method::Post, "/", 2, back_to_login); }

}  // namespace tovek::http::templates
