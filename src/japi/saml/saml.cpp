#include "japi/saml/saml.hpp"

#include <array>

#include "http/session/authenticated_session.hpp"
#include "http/session/guards.hpp"
#include "http/session/session_start.hpp"
#include "http/templates/templates.hpp"
#include "japi/saml/assertion.hpp"
#include "japi/saml/deflate.hpp"
#include "japi/saml/requests.hpp"
#include "japi/saml/saml_form.hpp"
#include "log/log.hpp"
#include "pelmar/person_lookup.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace tovek::japi::saml {
namespace {

constexpr const char* FORM = "application/x-www-form-urlencoded";
constexpr std::string_view CLIENT = "/tovek/";
// A logout answer that inflates beyond this is no answer of an identity provider: a few bytes of
// query could otherwise make any amount of text.
constexpr std::size_t MAX_LOGOUT_ANSWER = 256 * 1024;
// The platform writes at most 256 bytes of a field, and one byte more stays zero.
constexpr std::size_t FIELD_BUFFER = 257;

// The guard's answer as the cache holds it: the session routes only ask whether there is one.
web::Outcome<std::shared_ptr<const SamlConfig>> idp_config_of(web::Request& req) {
  auto host = req.host();
  if (!host) {
    TLOG_DEBUG(LOG_TARGET, "No host!");
    return web::error(web::status::InternalServerError);
  }
  auto config = find_idp_config(host->name);
  if (!config) return web::forward(web::status::NotFound);
  return config;
}

web::Task<web::Outcome<web::Response>> login(web::Request& req) {
  WEB_TRY(config, co_await saml_config_from_request(req));
  WEB_TRY(return_url, req.query_value("return_url"));
  auto url = build_authn_redirect(config, return_url ? std::optional<std::string_view>(*return_url) : std::nullopt);
  if (!url) {
    TLOG_ERROR(LOG_TARGET, "Failed to build authn request!");
    TLOG_DEBUG(LOG_TARGET, "Failed to build authn request: {}", url.error().text());
    co_return web::error(web::status::InternalServerError);
  }
  co_return web::redirect_found(*url);
}

// The answer is the provider's text as it came; the client decides what it is. It is outside
// input shown back as a page, so nothing may read it as anything but plain text: the security
// headers of every answer hold X-Content-Type-Options "nosniff", which no configuration removes.
web::Response tfl_response(std::string text) {
  return http::templates::respond_with_isolation_headers(std::move(text));
}

web::Task<web::Outcome<web::Response>> tfl_postback(web::Request& req) {
  WEB_TRY(config, co_await saml_config_from_request(req));
  (void)config;  // the route answers only for a host with an identity provider
  WEB_TRY(form, saml_form_from_body(req));
  TLOG_DEBUG(LOG_TARGET, "Forwarding assertion to the client");
  co_return tfl_response(std::move(form.saml_response));
}

web::Task<web::Outcome<web::Response>> tfl_redir(web::Request& req) {
  WEB_TRY(config, co_await saml_config_from_request(req));
  (void)config;
  WEB_TRY(form, saml_form_from_query(req, web::FormMode::Lenient));
  TLOG_DEBUG(LOG_TARGET, "Forwarding assertion to the client");
  co_return tfl_response(std::move(form.saml_response));
}

// The body of the login post-back once its guards have passed.
web::Task<web::Outcome<web::Response>> complete_saml_login(const http::session::UnauthenticatedSession& unauth,
                                                           std::string host, SamlForm form) {
  std::optional<std::string> return_url;
  if (form.relay_state && http::session::is_local_return_url(*form.relay_state)) return_url = *form.relay_state;

  // The decoded bytes go to the platform as they are: the response's own encoding declaration
  // says how to read them, and its signature covers exactly them.
  auto response = saml_response_bytes(form.saml_response);
  if (!response) {
    TLOG_ERROR(LOG_TARGET, "Failed to decode saml assertion.");
    TLOG_DEBUG(LOG_TARGET, "Failed to decode saml assertion: {}", response.error());
    co_return web::error(web::status::BadRequest);
  }
  std::string name;
  {
    auto assertion = validate_saml_assertion(host, *response);
    if (!assertion) {
      TLOG_WARN(LOG_TARGET, "Error parsing saml assertion.");
      TLOG_DEBUG(LOG_TARGET, "Error parsing saml assertion: {}", assertion.error().text());
      co_return web::error(web::status::InternalServerError);
    }
    std::array<char, FIELD_BUFFER> buffer{};
    auto user = get_assertion_field(*assertion, AssertionField::Username, buffer);
    if (!user) {
      TLOG_WARN(LOG_TARGET, "Error getting username from saml assertion.");
      TLOG_DEBUG(LOG_TARGET, "Error getting username from saml assertion: {}", user.error().text());
      co_return web::error(web::status::InternalServerError);
    }
    name = std::move(*user);
  }  // the assertion is freed here, before the directory is asked

  auto person = co_await pelmar::lookup_person(string_to_jmbcs(name));
  if (!person) {
    TLOG_ERROR(LOG_TARGET, "Name lookup failed.");
    TLOG_TRACE(LOG_TARGET, "Name lookup failed: nameid={}", name);
    TLOG_ERROR(LOG_TARGET, "Name lookup failed: {}", person.error().text());
    co_return web::error(web::status::Unauthorized);
  }
  co_return http::session::start_auth_session(unauth, *person, std::move(return_url), std::move(name), std::nullopt);
}

web::Task<web::Outcome<web::Response>> callback(web::Request& req) {
  WEB_TRY(unauth, co_await http::session::UnauthenticatedSession::from_request(req));
  auto host = req.host();
  if (!host) co_return web::forward(web::status::InternalServerError);
  WEB_TRY(form, saml_form_from_body(req));
  co_return co_await complete_saml_login(unauth, host->name, std::move(form));
}

void log_assertion(std::string_view text) { log_in_pieces("assertion: ", text); }

web::Task<web::Outcome<web::Response>> logout_postback(web::Request& req) {
  WEB_TRY(config, co_await saml_config_from_request(req));
  (void)config;
  auto session = web::optional(co_await http::session::AuthenticatedSession::from_request(req));
  auto form = web::optional(saml_form_from_body(req));
  const bool logged_in = session.has_value();
  session.reset();  // its release does its cookie work before the answer is made; nothing else needs it
  if (!logged_in) {
    TLOG_DEBUG(LOG_TARGET, "No session. Ignoring saml response.");
    co_return web::redirect_found(CLIENT);
  }
  if (!form) co_return web::redirect_found(CLIENT);
  auto bytes = saml_response_bytes(form->saml_response);
  if (!bytes) {
    TLOG_ERROR(LOG_TARGET, "Failed to base64 decode saml assertion.");
    TLOG_DEBUG(LOG_TARGET, "Failed to base64 decode saml assertion: {}", bytes.error());
    co_return web::error(web::status::BadRequest);
  }
  if (log::enabled(log::Level::Debug, LOG_TARGET)) log_assertion(utf8::lossy(*bytes));
  co_return web::redirect_found(CLIENT);
}

web::Task<web::Outcome<web::Response>> logout_redir(web::Request& req) {
  WEB_TRY(config, co_await saml_config_from_request(req));
  (void)config;
  auto session = web::optional(co_await http::session::AuthenticatedSession::from_request(req));
  // A signed answer (SigAlg, Signature) is not read: the strict form gives none for it.
  auto response = web::optional(saml_form_from_query(req, web::FormMode::Strict));
  const bool logged_in = session.has_value();
  session.reset();
  if (!logged_in) {
    TLOG_DEBUG(LOG_TARGET, "No session. Ignoring saml response.");
    co_return web::redirect_found(CLIENT);
  }
  if (!response) co_return web::redirect_found(CLIENT);
  auto bytes = base64::decode(response->saml_response);
  if (!bytes) {
    TLOG_ERROR(LOG_TARGET, "Failed to base64 decode saml assertion.");
    TLOG_DEBUG(LOG_TARGET, "Failed to base64 decode saml assertion: {}", NOT_BASE64);
    co_return web::error(web::status::BadRequest);
  }
  auto text = inflate_raw(*bytes, MAX_LOGOUT_ANSWER);
  if (text && !utf8::valid(*text)) text = make_unexpected(std::string("the inflated text is not UTF-8"));
  if (!text) {
    TLOG_ERROR(LOG_TARGET, "Failed to inflate saml assertion.");
    TLOG_DEBUG(LOG_TARGET, "Failed to inflate saml assertion: {}", text.error());
    co_return web::error(web::status::BadRequest);
  }
  log_assertion(*text);
  co_return web::redirect_found(CLIENT);
}

class CatalogueSamlLink final : public http::session::SamlLink {
 public:
  web::Outcome<http::session::SamlConfigRef> config_for(web::Request& req) const override {
    return idp_config_of(req);
  }
  JResult<std::string> build_logout_redirect(http::session::SamlConfigRef config,
                                             std::optional<std::string> name_id) const override {
    return saml::build_logout_redirect(*config, std::move(name_id));
  }
};

}  // namespace

web::Task<web::Outcome<SamlConfig>> saml_config_from_request(web::Request& req) {
  auto config = idp_config_of(req);
  if (!config) co_return config.declined();
  co_return SamlConfig(**config);
}

web::Route saml_login() {
  return web::Route{.name = "saml_login", .method = web::Method::Get, .uri = "/?<return_url>", .rank = 2,
                    .handler = login};
}

web::Route saml_tfl_postback() {
  return web::Route{.name = "saml_tfl_postback", .method = web::Method::Post, .uri = "/QX_saml/login/tovekfl",
                    .rank = 1, .format = FORM, .handler = tfl_postback};
}

web::Route saml_tfl_redir() {
  return web::Route{.name = "saml_tfl_redir", .method = web::Method::Get,
                    .uri = "/QX_saml/login/tovekfl?<response..>", .rank = 2, .handler = tfl_redir};
}

web::Route saml_callback() {
  return web::Route{.name = "saml_callback", .method = web::Method::Post, .uri = "/names.jdb?SAMLLogin",
                    .rank = 10, .format = FORM, .handler = callback};
}

web::Route saml_logout_postback() {
  return web::Route{.name = "saml_logout_postback", .method = web::Method::Post, .uri = "/names.jdb?SAMLLogout",
                    .rank = 11, .format = FORM, .handler = logout_postback};
}

web::Route saml_logout_redir() {
  return web::Route{.name = "saml_logout_redir", .method = web::Method::Get,
                    .uri = "/names.jdb?SAMLLogout&<response..>", .rank = 12, .handler = logout_redir};
}

std::shared_ptr<http::session::SamlLink> saml_link() { return std::make_shared<CatalogueSamlLink>(); }

}  // namespace tovek::japi::saml
