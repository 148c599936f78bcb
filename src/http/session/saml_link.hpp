#pragma once
// What the session guards and the routes built on them need of the SAML login: whether the
// platform's identity-provider catalogue serves the request's host, and the redirect to that
// provider's logout. The SAML login is built over the sessions, so it is reached through the
// application's shared state: it places its SamlLink there (app.manage<SamlLink>(...)). Without
// one, no host has an identity provider.

#include <memory>
#include <optional>
#include <string>

#include "japi/japi.hpp"
#include "web/outcome.hpp"

namespace tovek::japi::saml {
struct SamlConfig;  // the identity-provider configuration for one host
}

namespace tovek::web {
class Request;
}

namespace tovek::http::session {

using SamlConfigRef = std::shared_ptr<const japi::saml::SamlConfig>;

class SamlLink {
 public:
  virtual ~SamlLink() = default;
  // The SAML configuration guard: the configuration for the request's host; forward 404 when the
  // catalogue holds none; error 500 when the request names no host. Answered on the caller's
  // thread without suspending: nearly every request of a signed-in user asks, and a coroutine
  // frame per ask would cost more than the cached answer.
  virtual web::Outcome<SamlConfigRef> config_for(web::Request& req) const = 0;
  // The URL of the provider's logout carrying a signed logout request for `name_id` (absent for a
  // session that did not come from a SAML login). Makes its platform calls on the caller's thread.
  virtual japi::JResult<std::string> build_logout_redirect(SamlConfigRef config,
                                                           std::optional<std::string> name_id) const = 0;
};

// The guard through the shared state: forward 404 when the application has no SAML login.
web::Outcome<SamlConfigRef> saml_config(web::Request& req);

}  // namespace tovek::http::session
