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

constexpr std::string_view LOG_TARGET = "tovek::http";

// The client files: the file server over tovekFiles, mounted at "/tovek/" when the directory is
// there. A missing directory, a value that is no path, or a path that is not a directory leaves the
// application without it; only an unreadable key ends the build.
Expected<void, Error> mount_client_files(web::App& app) {
  auto files = config::config_get("tovekFiles");
  if (!files) return make_unexpected(files.error().boxed());
  const std::string* path = (*files)->as_string();
  if (!path) {
    TLOG_WARN(LOG_TARGET, "{}. Tovek for web browsers is unavailable.",
              config::ConfigError{config::ConfigError::Kind::MissingEntry, "tovekFiles"}.display());
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    TLOG_WARN(LOG_TARGET, "Cannot find tovek files directory at: {}. Tovek for web browsers is unavailable.",
              *path);
    return {};
  }
  // A path that is not a directory has been logged by the file server.
  if (auto server = CustomResponseFileServer::create(*path)) app.mount("/tovek/", {server->route()});
  return {};
}

// When a row of the route table is mounted.
enum class When : unsigned char {
  Always,
  Oidc,             // OIDC login is configured
  OidcBackchannel,  // ... with back-channel logout
  DevProxy,         // `proxy` names a development server (a text)
  PlainHttp,        // the plain-HTTP listener only
};

struct RouteRow {
  std::string_view mount;
  When when;
  web::Route (*route)();
};

// Every route of both listeners but the client files (mounted at "/tovek/" when `tovekFiles` is
// there), each made by the module that answers it. The router tries them by rank, then in this
// order; the rank that chains the GET /login routes of the form, SAML and OIDC logins is each
// route's own.
constexpr RouteRow kRoutes[] = {
    // The back-channel route comes first: it shares its path with the logout return point.
    {"/", When::OidcBackchannel, oidc::oidc_backchannel_logout_callback},
    {"/", When::Oidc, oidc::oidc_logout},
    {"/", When::Oidc, oidc::oidc_logout_callback},
    {"/", When::Oidc, oidc::oidc_access_token},
    {"/", When::Always, root_path_redirect},
    {"/", When::Always, old_jurix_link_redirect},
    {"/", When::Always, static_files::route},
    {"/", When::Always, nowhere},
    {"/", When::Always, logout},
    {"/", When::DevProxy, dev_proxy::dev_proxy_noauth},
    {"/", When::DevProxy, dev_proxy::dev_proxy_route},
    {"/", When::Always, jrpc::jrpc_route},
    {"/", When::Always, japi::saml::saml_callback},
    {"/", When::Always, japi::saml::saml_logout_postback},
    {"/", When::Always, japi::saml::saml_logout_redir},
    {"/", When::Always, japi::saml::saml_tfl_postback},
    {"/", When::Always, japi::saml::saml_tfl_redir},
    {"/", When::PlainHttp, acme_challenge},
    {"/", When::PlainHttp, handle_http_requests},
    {"/login", When::Always, templates::logged_in},
    {"/login", When::Always, templates::login_form},
    {"/login", When::Always, templates::login},
    {"/login", When::Always, templates::login_err},
    {"/login", When::Oidc, oidc::oidc_login},
    {"/login", When::Oidc, oidc::oidc_login_callback},
    {"/login", When::Always, japi::saml::saml_login},
    {"/tovek/", When::Always, uconf},
    {"/tovek/", When::Always, uconf_unauth_mobile},
    {"/tovek/", When::Always, uconf_unauth},
    {"/tovek/", When::Always, tovek_ext_id},
    {"/tovek/", When::Always, deploy_jdb::route},
};

// The development proxy only where a development server is named: its catch-all would otherwise
// answer every path that nothing serves with 422 instead of the 404 page.
bool dev_proxy_configured() {
  auto proxy = config::config_get("proxy");
  return proxy && (*proxy)->as_string();
}

// Mounts the rows of the route table that apply, in table order.
void mount_routes(web::App& app, const OidcState& oidc, bool plain_http) {
  const bool oidc_on = oidc.client && oidc.config;
  const bool dev_proxy = dev_proxy_configured();
  auto applies = [&](When when) {
    switch (when) {
      case When::Always: return true;
      case When::Oidc: return oidc_on;
      case When::OidcBackchannel: return oidc_on && oidc.config->backchannel_logout_enabled;
      case When::DevProxy: return dev_proxy;
      case When::PlainHttp: return plain_http;
    }
    return false;
  };
  for (const RouteRow& row : kRoutes)
    if (applies(row.when)) app.mount(row.mount, {row.route()});
}

}  // namespace

Expected<web::App, Error> build_web_app(const web::Settings& settings,
                                        std::shared_ptr<session::SessionStoreHook> hook,
                                        const OidcState& oidc) {
  web::App app(settings);
  mount_routes(app, oidc, !settings.tls);
  if (oidc.client && oidc.config) {
    app.manage(oidc.client);
    app.manage(oidc.config);
  }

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
  app.manage<session::SamlLink>(japi::saml::saml_link());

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
  return build_web_app(*settings, std::move(hook), oidc);
}

}  // namespace tovek::http
