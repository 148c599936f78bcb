#pragma once
// The SAML login's request guard and routes: the identity provider of the request's host
// (SamlConfig), the login's redirect to it, and the addresses at which it answers.

#include <memory>

#include "http/session/saml_link.hpp"
#include "japi/saml/saml_config.hpp"
#include "web/outcome.hpp"
#include "web/route.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::japi::saml {

// The guard: the configuration of the request's host (without its port); error 500 "No host!"
// without a host; forward 404 when the catalogue names no identity provider for it.
web::Task<web::Outcome<SamlConfig>> saml_config_from_request(web::Request& req);

// GET "/?<return_url>" under "/login", rank 2: 302 to the identity provider with a signed
// authentication request.
web::Route saml_login();
// POST "/QX_saml/login/tovekfl" (rank 1) and GET "/QX_saml/login/tovekfl?<response..>" (rank 2):
// the federated login's answer handed back to the web client as it came.
web::Route saml_tfl_postback();
web::Route saml_tfl_redir();
// POST "/names.jdb?SAMLLogin" (rank 10): the assertion consumer; the platform validates the
// response and its user gets a session.
web::Route saml_callback();
// POST "/names.jdb?SAMLLogout" (rank 11) and GET "/names.jdb?SAMLLogout&<response..>" (rank 12):
// the provider's logout answers, logged and followed by the way back to the web client.
web::Route saml_logout_postback();
web::Route saml_logout_redir();

// What the sessions' routes reach of the SAML login through the application's shared state: the
// configuration guard and the logout redirect.
std::shared_ptr<http::session::SamlLink> saml_link();

}  // namespace tovek::japi::saml
