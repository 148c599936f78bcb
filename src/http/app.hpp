#pragma once
// The web application of a listener: every route at its mount point, the error handlers, the
// server hooks in their fixed order and the shared state. One builder serves both listeners; the
// plain-HTTP application gets the ACME route and the redirect to HTTPS as well.

#include <memory>

#include "http/session/session_store_hook.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/app.hpp"
#include "http/settings.hpp"

namespace tovek::http {

namespace oidc {
class OIDCClientLock;
struct OIDCConfig;
}  // namespace oidc

// The OIDC login's state: both present (OIDC on) or both absent. Both listeners share one of each.
struct OidcState {
  std::shared_ptr<oidc::OIDCClientLock> client;
  std::shared_ptr<oidc::OIDCConfig> config;  // read only once set up
};

Expected<web::App, Error> build_web_app(const web::Settings& settings,
                                        std::shared_ptr<session::SessionStoreHook> hook,
                                        const OidcState& oidc);
Expected<web::App, Error> build_https_server(std::shared_ptr<session::SessionStoreHook> hook,
                                             const OidcState& oidc);
Expected<web::App, Error> build_http_server(std::shared_ptr<session::SessionStoreHook> hook,
                                            const OidcState& oidc);

}  // namespace tovek::http
