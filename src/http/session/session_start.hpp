#pragma once
// Session start: the steps every login road ends in once the login name has become a person.
//   create_auth_session  chooses the home server, stores a new session under a new version-7 UUID
//                        (and, for an OIDC login, files it under the provider's session id);
//   start_auth_session   the ending of the form, OIDC and SAML logins: the return URL, the new
//                        session, its "session" cookie and the redirect to "/login";
//   login_lookup         the form login: the person lookup of the entered name, then the start.

#include <cstddef>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "http/session/authenticated_session.hpp"
#include "http/session/guards.hpp"
#include "pelmar/async_caches.hpp"
#include "util/expected.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/task.hpp"

namespace tovek::http::session {

using pelmar::Person;

// Where a login goes when it names no local return URL.
inline constexpr std::string_view DEFAULT_RETURN_URL = "/tovek/#/auth=true";

// A random entry of defaultMailServers (the user's list; the built-in one only when the user's
// file has none): MissingEntry for an empty list, ValueTypeError for a value that is not a list or
// a chosen entry that is not a text. `pick(n)` chooses an index below n (uniformly at random
// unless a test says otherwise).
Expected<std::string, config::ConfigError> get_default_mail_server(const config::ConfigStore& store,
                                                                   std::size_t (*pick)(std::size_t n) = nullptr);

// The home server for `person`: the trimmed mail server, or the default server when it is empty or
// force_default_mail_servers is true; none when no default could be chosen (logged).
std::optional<std::string> choose_home_server(const config::ConfigStore& store, const Person& person);

// Stores a new session for `person` and answers it with the SessionID {uuid, 1}; none when the
// request's shared state lacks the session store (or, with `oidc_session`, the OIDC-session map).
std::optional<Resolution> create_auth_session(web::Request& req, const Person& person,
                                              std::optional<std::string> return_url,
                                              std::optional<std::string> saml_name_id,
                                              std::optional<oidc::TovekOIDCSession> oidc_session);

// The common ending of the form, OIDC and SAML logins: 302 to "/login" with the new session's
// cookie. The return URL is stored when it is local, else DEFAULT_RETURN_URL. Error 500 (after an
// ERROR line) when no session could be stored.
web::Outcome<web::Response> start_auth_session(const UnauthenticatedSession& unauth, const Person& person,
                                               std::optional<std::string> return_url,
                                               std::optional<std::string> saml_name_id,
                                               std::optional<oidc::TovekOIDCSession> oidc_session);

// The form login's body: looks `user_id` (as entered) up and starts the session; 302 to "/login"
// either way, with the cookie only after a successful lookup.
web::Task<web::Outcome<web::Response>> login_lookup(std::string user_id, std::string return_url,
                                                    const UnauthenticatedSession& unauth);

}  // namespace tovek::http::session
