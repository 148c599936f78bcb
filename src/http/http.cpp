#include "http/http.hpp"

#include "http/ports.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "pelmar/pelmar.hpp"
#include "web/request.hpp"
#include "web/uri.hpp"

namespace tovek::http {

namespace {

constexpr std::string_view LOG_TARGET = "tovek::http";
constexpr std::string_view ACME_PREFIX = "/.well-known/acme-challenge/";

// The request-local slot of the HTTPS address text: a guard evaluated again in the same request
// (by another route after a forward) gives the same address without reading anything again.
struct HttpsAddressText {
  std::optional<std::string> text;  // none: the request has no HTTPS address
};

// The address from the parsed host, the port, and the request's path and query: a target that is
// no path (refused by the listener before it gets here) or a host that is none gives no address.
std::optional<std::string> https_address_text(const web::Request& req, const config::ConfigStore& store) {
  std::string host = configured_host(store);
  if (auto named = req.host()) host = named->name;

  // The same port rule as the HTTPS listener's, without its warning on every request.
  const uint16_t port = https_port(store, false);
  return web::build_url("https", host, port, req.raw_path(), req.raw_query());
}

web::Task<web::Outcome<web::Response>> redirect_to_https(web::Request& req, const config::ConfigStore* store) {
  WEB_TRY(target, store ? HttpsRedirect::from_request(req, *store) : HttpsRedirect::from_request(req));
  co_return web::redirect_found(target.uri());
}

web::Task<web::Outcome<web::Response>> serve_acme_challenge(web::Request& req) {
  WEB_TRY(key, req.param("key"));
  co_return answer_acme_challenge(key);
}

web::Task<web::Outcome<web::Response>> redirect_root(web::Request&) { co_return web::redirect_found("/tovek/"); }

web::Task<web::Outcome<web::Response>> redirect_old_link(web::Request& req) {
  WEB_TRY(link, req.query_value("link"));
  // The helper refuses a target that is not a URI reference (a space, CR, LF, another control
  // character): such a link answers 500 and never reaches a header.
  co_return web::redirect_found("/tovek/#/" + link.value_or(std::string()));
}

web::Task<web::Outcome<web::Response>> not_here(web::Request&) { co_return web::error(web::status::NotFound); }

web::Task<web::Outcome<web::Response>> extension_id(web::Request&) {
  auto value = pelmar::get_ini_value("TOV_KORVEL_EXTENSION_ID");
  std::string text;
  if (value && *value) text = std::move(**value);
  co_return web::Response::text(std::move(text));
}

web::Route get_route(std::string name, std::string uri, web::Handler handler) {
  return web::Route{.name = std::move(name), .method = web::Method::Get, .uri = std::move(uri),
                    .rank = std::nullopt, .format = std::nullopt, .handler = std::move(handler)};
}

}  // namespace

web::Outcome<HttpsRedirect> HttpsRedirect::from_request(web::Request& req, const config::ConfigStore& store) {
  if (req.is_secure()) return web::forward(web::status::Ok);
  const auto& text = req.local<HttpsAddressText>([&] { return HttpsAddressText{https_address_text(req, store)}; }).text;
  if (!text || !web::is_valid_absolute_uri(*text)) return web::error(web::status::BadRequest);
  return HttpsRedirect(*text);
}

web::Outcome<HttpsRedirect> HttpsRedirect::from_request(web::Request& req) {
  return from_request(req, config::config());
}

web::Route handle_http_requests(const config::ConfigStore& store) {
  const config::ConfigStore* s = &store;
  return get_route("handle_http_requests", "/<_..>", [s](web::Request& req) { return redirect_to_https(req, s); });
}

web::Route handle_http_requests() {
  return get_route("handle_http_requests", "/<_..>", [](web::Request& req) { return redirect_to_https(req, nullptr); });
}

web::Outcome<web::Response> answer_acme_challenge(std::string_view key) {
  if (key.empty()) return web::forward(web::status::UnprocessableEntity);
  // The certificate store keeps each challenge under the whole path, not under the bare token.
  std::string name(ACME_PREFIX);
  name += key;
  auto content = pelmar::find_acme_challenge(name);
  if (!content) {
    TLOG_WARN(LOG_TARGET, "Failed to fetch acme challenge: {}", content.error().text());
    return web::error(web::status::NotFound);
  }
  return web::Response::text(std::move(*content));
}

web::Route acme_challenge() {
  return get_route("acme_challenge", "/.well-known/acme-challenge/<key>", serve_acme_challenge);
}

web::Route root_path_redirect() { return get_route("root_path_redirect", "/", redirect_root); }

web::Route old_jurix_link_redirect() {
  return get_route("old_jurix_link_redirect", "/tovek/jurix?<link>", redirect_old_link);
}

web::Route nowhere() { return get_route("nowhere", "/nowhere/notfound", not_here); }

web::Route tovek_ext_id() { return get_route("tovek_ext_id", "/extid", extension_id); }

}  // namespace tovek::http
