// The whole route table of each listener: for each path and method, its routes in the order the
// router tries them (rank, then mount order), so that a changed rank, a route gone or one added
// shows here in review. GET /login is one chain of routes from three modules (the form login's
// redirect of a logged-in user, the SAML login, the OIDC login, the login page), ordered by their
// ranks alone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "http/app.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/oidc/oidc_config.hpp"
#include "http/session/session_store_hook.hpp"
#include "support/platform_env.hpp"
#include "web/web.hpp"

namespace tovek::http {
namespace {

// Builds the web application without sending it a request and prints its mounted routes as a
// fixed-width table, which each test compares with a literal. The settings choose the listener and
// the OidcState decides whether the OIDC routes are there. Rows are grouped by path and method, so
// routes competing for the same request stand together in the order they are tried. A build that
// fails yields its error text in place of the table, so the comparison shows the reason.
std::string listing(const OidcState& oidc, bool tls) {
  (void)test::platform_data_dir();
  // Whether tls is set is all that differs between the listeners here; an empty TLS record is
  // enough to get the HTTPS table.
  web::Settings settings;
  if (tls) settings.tls.emplace();
  auto config = std::make_shared<const session::SessionConfig>();
  // The hook, the session store and the OIDC session map are all made from the same configuration
  // object.
  auto hook = std::make_shared<session::SessionStoreHook>(config, session::make_session_store(*config),
                                                          session::make_oidc_session_map(*config));
  auto app = build_web_app(settings, hook, oidc);
  if (!app) return "error: " + app.error().report();
  auto routes = app->mounted_routes();
  // Grouped by path and method; within a group the router's order stays.
  auto path_of = [](const web::App::MountedRoute& r) { return web::join_mount(r.base, r.uri.substr(0, r.uri.find('?'))); };
  // The sort has to be stable. Rank is not part of the key, so the order within a group is what
  // mounted_routes() gave; an unstable sort could swap the GET /login rows and hide a real change
  // of order.
  std::stable_sort(routes.begin(), routes.end(), [&](const auto& a, const auto& b) {
    // The key is the full path without its query, so "/QX_Logout" and "/QX_Logout?<return>" form
    // one group. Mount base and uri are joined first, which is why /tovek/jurix, mounted at "/",
    // stands between /tovek/extid and /tovek/userConfig.json. Comparison is by character code, so
    // "/QX_" sorts before "/accessToken".
    return std::pair(path_of(a), a.method) < std::pair(path_of(b), b.method);
  });
  std::string out;
  for (const web::App::MountedRoute& r : routes)
    out += fmt::format("{:<8}{:<5}{:<36}{:>4}  {}\n", r.base, web::method_name(r.method), r.uri, r.rank, r.name);
  return out;
}

OidcState oidc_on() {
  auto config = std::make_shared<oidc::OIDCConfig>();
  config->backchannel_logout_enabled = true;
  // A client with default fields will do, since the tables only list routes and no login is ever
  // started.
  return {std::make_shared<oidc::OIDCClientLock>(oidc::OIDCClient{}), config};
}

// Routes of both listeners, as mounted without OIDC and without a development server.
TEST(MountedRoutes, HttpsListener) {
  // The raw string starts with a line feed so that its first row lines up with the others; the
  // "\n" put before the listing matches it. Method comes before rank in the grouping: for
  // /names.jdb the GET with rank 12 stands above the POSTs with 10 and 11.
  EXPECT_EQ("\n" + listing({}, true), R"(
/       GET  /                                     -9  root_path_redirect
/       GET  /QX_Logout?<return>                    2  logout
/       GET  /QX_saml/login/tovekfl?<response..>    2  saml_tfl_redir
/       POST /QX_saml/login/tovekfl                 1  saml_tfl_postback
/       GET  /jrpc-wss                             -9  proxy
/login  GET  /?<return_url>                         1  logged_in
/login  GET  /?<return_url>                         2  saml_login
/login  GET  /?<return_url>                         4  login_form
/login  POST /                                      1  login
/login  POST /                                      2  login_err
/       GET  /names.jdb?SAMLLogout&<response..>    12  saml_logout_redir
/       POST /names.jdb?SAMLLogin                  10  saml_callback
/       POST /names.jdb?SAMLLogout                 11  saml_logout_postback
/       GET  /nowhere/notfound                     -9  nowhere
/       GET  /static/<path..>                      -5  static_files::route
/tovek/ GET  /config/deploy.jdb                    -9  route
/tovek/ GET  /extid                                -9  tovek_ext_id
/       GET  /tovek/jurix?<link>                  -10  old_jurix_link_redirect
/tovek/ GET  /userConfig.json                       1  uconf
/tovek/ GET  /userConfig.json                       2  uconf_unauth_mobile
/tovek/ GET  /userConfig.json                       3  uconf_unauth
)");
}

// Six rows join the HTTPS table and the others stay as they were. Two of them enter existing
// groups by rank: oidc_login has 3, between saml_login with 2 and login_form with 4, and
// oidc_logout has 1, ahead of logout with 2. Giving either another rank can change which handler
// sees the request first.
TEST(MountedRoutes, HttpsListenerWithOidc) {
  EXPECT_EQ("\n" + listing(oidc_on(), true), R"(
/       GET  /                                     -9  root_path_redirect
/       GET  /QX_Logout                             1  oidc_logout
/       GET  /QX_Logout?<return>                    2  logout
/       GET  /QX_saml/login/tovekfl?<response..>    2  saml_tfl_redir
/       POST /QX_saml/login/tovekfl                 1  saml_tfl_postback
/       GET  /accessToken                          -9  oidc_access_token
/       GET  /jrpc-wss                             -9  proxy
/login  GET  /?<return_url>                         1  logged_in
/login  GET  /?<return_url>                         2  saml_login
/login  GET  /?<return_url>                         3  oidc_login
/login  GET  /?<return_url>                         4  login_form
/login  POST /                                      1  login
/login  POST /                                      2  login_err
/login  GET  /callback?<callback_form..>          -10  oidc_login_callback
/       GET  /logout/callback                      -9  oidc_logout_callback
/       POST /logout/callback                      -9  oidc_backchannel_logout_callback
/       GET  /names.jdb?SAMLLogout&<response..>    12  saml_logout_redir
/       POST /names.jdb?SAMLLogin                  10  saml_callback
/       POST /names.jdb?SAMLLogout                 11  saml_logout_postback
/       GET  /nowhere/notfound                     -9  nowhere
/       GET  /static/<path..>                      -5  static_files::route
/tovek/ GET  /config/deploy.jdb                    -9  route
/tovek/ GET  /extid                                -9  tovek_ext_id
/       GET  /tovek/jurix?<link>                  -10  old_jurix_link_redirect
/tovek/ GET  /userConfig.json                       1  uconf
/tovek/ GET  /userConfig.json                       2  uconf_unauth_mobile
/tovek/ GET  /userConfig.json                       3  uconf_unauth
)");
}

// The plain-HTTP listener adds the ACME challenge and the redirect to HTTPS.
TEST(MountedRoutes, PlainHttpListener) {
  // Two rows join the HTTPS table. The catch-all "/<_..>" forms a group of its own, so its overlap
  // with other paths shows only in its rank. At -1 it comes after the ACME challenge with -5 and
  // the routes with -9 and -10, but before those with positive ranks, such as the GET /login rows.
  // A new GET route that must be reached over plain HTTP ahead of it therefore needs a rank below
  // -1.
  EXPECT_EQ("\n" + listing({}, false), R"(
/       GET  /                                     -9  root_path_redirect
/       GET  /.well-known/acme-challenge/<key>     -5  acme_challenge
/       GET  /<_..>                                -1  handle_http_requests
/       GET  /QX_Logout?<return>                    2  logout
/       GET  /QX_saml/login/tovekfl?<response..>    2  saml_tfl_redir
/       POST /QX_saml/login/tovekfl                 1  saml_tfl_postback
/       GET  /jrpc-wss                             -9  proxy
/login  GET  /?<return_url>                         1  logged_in
/login  GET  /?<return_url>                         2  saml_login
/login  GET  /?<return_url>                         4  login_form
/login  POST /                                      1  login
/login  POST /                                      2  login_err
/       GET  /names.jdb?SAMLLogout&<response..>    12  saml_logout_redir
/       POST /names.jdb?SAMLLogin                  10  saml_callback
/       POST /names.jdb?SAMLLogout                 11  saml_logout_postback
/       GET  /nowhere/notfound                     -9  nowhere
/       GET  /static/<path..>                      -5  static_files::route
/tovek/ GET  /config/deploy.jdb                    -9  route
/tovek/ GET  /extid                                -9  tovek_ext_id
/       GET  /tovek/jurix?<link>                  -10  old_jurix_link_redirect
/tovek/ GET  /userConfig.json                       1  uconf
/tovek/ GET  /userConfig.json                       2  uconf_unauth_mobile
/tovek/ GET  /userConfig.json                       3  uconf_unauth
)");
}

}  // namespace
}  // namespace tovek::http
