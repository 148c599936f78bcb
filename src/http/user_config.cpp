#include "http/user_config.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "http/session/authenticated_session.hpp"
#include "http/session/guards.hpp"
#include "http/session/saml_link.hpp"
#include "log/log.hpp"
#include "pelmar/pelmar.hpp"
#include "util/utf8.hpp"
#include "web/request.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http";

web::Task<web::Outcome<web::Response>> answer_user_config(web::Request& req) {
  WEB_TRY(session, co_await session::AuthenticatedSession::from_request(req));
  WEB_TRY(server, session::Server::of(session));
  auto deploy = web::optional(co_await session::DeployJdb::from_request(req));
  UserConfig config{session.user(), std::move(server.cn), std::nullopt};
  if (deploy) config.deploy_jdb = std::move(deploy->path);
  co_return web::Response::json(config.to_json());
}

web::Task<web::Outcome<web::Response>> send_mobile_to_login(web::Request& req) {
  WEB_TRY(mobile, MobileClient::from_request(req));
  (void)mobile;
  co_return web::redirect_found("/login?return_url=%2Ftovek%2FuserConfig.json");
}

web::Task<web::Outcome<web::Response>> answer_unauthorized(web::Request& req) {
  auto saml = web::optional(session::saml_config(req));
  const bool oidc = config::config_get("oidc").has_value();
  std::string server;
  if (auto name = pelmar::server_name()) {
    server = std::move(*name);
  } else {
    TLOG_ERROR(LOG_TARGET, "Error getting current Pelmar server name: {}", name.error().text());
  }
  web::Response res = web::Response::text("");
  res.set_status(web::status::Unauthorized);
  res.add_header("X-Tovek-SAML-Enabled", saml ? web::FieldValue("true") : web::FieldValue("false"));
  res.add_header("X-Tovek-OIDC-Enabled", oidc ? web::FieldValue("true") : web::FieldValue("false"));
  res.add_header("X-Pelmar-Server-Name", std::move(server));
  co_return res;
}

web::Route get_route(std::string name, int rank, web::Handler handler) {
  return web::Route{.name = std::move(name), .method = web::Method::Get, .uri = "/userConfig.json", .rank = rank,
                    .format = std::nullopt, .handler = std::move(handler)};
}

}  // namespace

namespace {

// A text the JSON writer below would copy as it is: valid UTF-8 without a quote, a backslash or a
// control character below U+0020 (U+007F and everything above stay unescaped).
bool writes_verbatim(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return utf8::valid(v);
}

}  // namespace

std::string UserConfig::to_json() const {
  // Names are plain text nearly always: then the answer is put together directly, byte for byte what
  // the writer below makes of it, without building a document first.
  if (writes_verbatim(user_cn) && writes_verbatim(home_server_cn) && (!deploy_jdb || writes_verbatim(*deploy_jdb))) {
    std::string out = "{\"userCN\":\"";
    out.reserve(64 + user_cn.size() + home_server_cn.size() + (deploy_jdb ? deploy_jdb->size() : 0));
    out += user_cn;
    out += "\",\"homeServerCN\":\"";
    out += home_server_cn;
    if (deploy_jdb) {
      out += "\",\"deployJDB\":\"";
      out += *deploy_jdb;
    }
    out += "\"}";
    return out;
  }
  nlohmann::ordered_json j;
  j["userCN"] = user_cn;
  j["homeServerCN"] = home_server_cn;
  if (deploy_jdb) j["deployJDB"] = *deploy_jdb;
  // Names come from the directory as valid UTF-8; anything else is written as U+FFFD, never thrown.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

web::Outcome<MobileClient> MobileClient::from_request(web::Request& req) {
  auto cookie = req.cookies().get("X-TOVEK-CLIENT");
  if (cookie && *cookie == "mobile") return MobileClient{};
  return web::forward(web::status::Ok);
}

web::Route uconf() { return get_route("uconf", 1, answer_user_config); }
web::Route uconf_unauth_mobile() { return get_route("uconf_unauth_mobile", 2, send_mobile_to_login); }
web::Route uconf_unauth() { return get_route("uconf_unauth", 3, answer_unauthorized); }

}  // namespace tovek::http
