#include "http/app.hpp"

#include <filesystem>

#include "config/config.hpp"
#include "http/access_log_hook.hpp"
#include "http/deploy_jdb.hpp"
#include "http/dev_proxy.hpp"
#include "http/file_server.hpp"
#include "http/host_whitelist.hpp"
#include "http/logout.hpp"
#include "http/idp_context_hook.hpp"
#include "http/oidc/access_token.hpp"
#include "http/oidc/backchannel.hpp"
#include "http/oidc/login_callback.hpp"
#include "http/oidc/login_start.hpp"
#include "http/oidc/logout.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/http.hpp"
#include "http/set_headers.hpp"
#include "http/settings.hpp"
#include "http/static_files.hpp"
#include "http/templates/error_pages.hpp"
#include "http/templates/login.hpp"
#include "http/templates/templates.hpp"
#include "http/tls_resolver.hpp"
#include "http/user_config.hpp"
#include "japi/saml/saml.hpp"
#include "jrpc/jrpc.hpp"
#include "log/access.hpp"
#include "log/log.hpp"

namespace tovek::http {
namespace {

constexpr const char* TARGET = "tovek::http";

// The framework's settings from the listener's settings.
web::Settings framework_settings(const WebServerSettings& s) {
  web::Settings out;
  out.secret_key = s.secret_key;
  out.address = s.address;
  out.port = s.port;
  out.colors = s.cli_colors;
  out.proxy_proto_header = s.proxy_proto_header;
  out.shutdown.grace = s.shutdown.grace;
  out.shutdown.mercy = s.shutdown.mercy;
  out.shutdown.force = s.shutdown.force;
  if (s.tls) {
    web::TlsSettings tls;
    tls.chain_pem = s.tls->cert_chain;
    tls.key_pem = s.tls->private_key;
    tls.suites = s.tls->cipher_suites;
    tls.prefer_server_order = s.tls->prefer_server_cipher_order;
    out.tls = std::move(tls);
  }
  return out;
}

// The client files: the file server over tovekFiles, mounted at "/tovek/" when the directory is
// there. A missing directory, a value that is no path, or a path that is not a directory leaves the
// application without it; only an unreadable key ends the build.
Expected<void, Error> mount_client_files(web::App& app) {
  auto files = config::config_get("tovekFiles");
  if (!files) return make_unexpected(files.error().boxed());
  const std::string* path = (*files)->as_string();
  if (!path) {
    TLOG_WARN(TARGET, "{}. Tovek for web browsers is unavailable.",
              config::ConfigError{config::ConfigError::Kind::MissingEntry, "tovekFiles"}.display());
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    TLOG_WARN(TARGET, "Cannot find tovek files directory at: {}. Tovek for web browsers is unavailable.",
              *path);
    return {};
  }
  // A path that is not a directory has been logged by the file server.
  if (auto server = CustomResponseFileServer::create(*path)) app.mount("/tovek/", {server->route()});
  return {};
}

}  // namespace

Expected<web::App, Error> build_web_app(const WebServerSettings& settings,
                                        std::shared_ptr<session::SessionStoreHook> hook,
                                        const OidcState& oidc) {
  std::vector<web::Route> root;
  std::vector<web::Route> login = templates::login_routes();
  web::App app(framework_settings(settings));
  if (oidc.client && oidc.config) {
    // The back-channel route comes first: it shares its path with the logout return point.
    if (oidc.config->backchannel_logout_enabled) root.push_back(oidc::oidc_backchannel_logout_callback());
    root.insert(root.end(), {oidc::oidc_logout(), oidc::oidc_logout_callback(), oidc::oidc_access_token()});
    login.insert(login.end(), {oidc::oidc_login(), oidc::oidc_login_callback()});
    app.manage(oidc.client);
    app.manage(oidc.config);
  }
  root.insert(root.end(), {root_path_redirect(), old_jurix_link_redirect(), static_files::route(), nowhere(),
                           logout(), jrpc::jrpc_route()});
  // The development proxy only where a development server is named: its catch-all would otherwise
  // answer every path that nothing serves with 422 instead of the 404 page.
  if (auto proxy = config::config_get("proxy"); proxy && (*proxy)->as_string())
    root.insert(root.end(), {dev_proxy::dev_proxy_noauth(), dev_proxy::dev_proxy_route()});

  auto engine = templates::register_templates();
  if (!engine) return make_unexpected(engine.error());
  app.manage(std::move(*engine));
  app.register_catcher("/", web::status::NotFound, templates::not_found);
  app.register_catcher("/", web::status::InternalServerError, templates::internal_error);
  app.register_catcher("/", web::status::Unauthorized, templates::unauthorized);

  app.attach(std::move(hook));
  app.attach(std::make_shared<SetHeaders>(SetHeaders::from_config()));
  auto whitelist = HostWhitelist::from_config();
  if (!whitelist) return make_unexpected(whitelist.error().boxed());
  app.attach(std::make_shared<HostWhitelist>(std::move(*whitelist)));
  app.attach(std::make_shared<AccessLogHook>(access_log_enabled()));
  auto context = japi::saml::IdpContext::create();
  if (!context) return make_unexpected(context.error().boxed());
  app.attach(std::make_shared<IdpContextHook>(std::move(*context)));

  // The SAML login answers for the hosts that the platform's catalogue names; the sessions'
  // routes reach it through the shared state.
  for (web::Route& r : japi::saml::saml_root_routes()) root.push_back(std::move(r));
  for (web::Route& r : japi::saml::saml_login_routes()) login.push_back(std::move(r));
  app.manage<session::SamlLink>(japi::saml::saml_link());

  app.mount("/", std::move(root));
  app.mount("/login", std::move(login));
  std::vector<web::Route> tovek = user_config_routes();
  tovek.push_back(tovek_ext_id());
  tovek.push_back(deploy_jdb::route());
  app.mount("/tovek/", std::move(tovek));

  if (auto files = mount_client_files(app); !files) return make_unexpected(files.error());

  // The HTTPS application keeps its certificate current through the resolver.
  if (app.settings().tls) app.attach(std::make_shared<TlsResolverHook>());
  return app;
}

Expected<web::App, Error> build_https_server(std::shared_ptr<session::SessionStoreHook> hook,
                                             const OidcState& oidc) {
  auto settings = build_server_config(true);
  if (!settings) return make_unexpected(settings.error());
  return build_web_app(*settings, std::move(hook), oidc);
}

Expected<web::App, Error> build_http_server(std::shared_ptr<session::SessionStoreHook> hook,
                                            const OidcState& oidc) {
  auto settings = build_server_config(false);
  if (!settings) return make_unexpected(settings.error());
  auto app = build_web_app(*settings, std::move(hook), oidc);
  if (!app) return app;
  app->mount("/", {acme_challenge(), handle_http_requests()});
  return app;
}

}  // namespace tovek::http
