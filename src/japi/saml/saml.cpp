#include "japi/saml/saml.hpp"

#include "japi/saml/requests.hpp"
#include "japi/saml/saml_form.hpp"
#include "log/log.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace tovek::japi::saml {
namespace {

constexpr const char* FORM = "application/x-www-form-urlencoded";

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
// input shown back as a page, so nothing may read it as anything but plain text.
web::Response tfl_response(std::string text) {
  web::Response r = web::Response::bytes("text/plain", std::move(text));
  r.set_header("cross-origin-embedder-policy", "require-corp");
  r.set_header("cross-origin-opener-policy", "same-origin");
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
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

}  // namespace

web::Task<web::Outcome<SamlConfig>> saml_config_from_request(web::Request& req) {
  auto host = req.host();
  if (!host) {
    TLOG_DEBUG(LOG_TARGET, "No host!");
    co_return web::error(web::status::InternalServerError);
  }
  auto config = load_idp_config(host->name);
  if (!config) co_return web::forward(web::status::NotFound);
  co_return std::move(*config);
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

}  // namespace tovek::japi::saml
