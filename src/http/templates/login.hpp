#pragma once
// The form login under "/login": the login page for a browser without a session, the post of its
// form, and the redirect of a logged-in browser to its return URL. GET "/login" is tried in rank
// order: logged_in (1), the SAML login (2), the OIDC login (3, when configured; it never passes a
// request on), login_form (4). POST "/login" has login (1) and login_err (2).
//
// The form carries a user name and no password: the web client authenticates to the Pelmar server
// itself, over the relayed RPC protocol.

#include <optional>
#include <string>

#include "web/forms.hpp"
#include "web/outcome.hpp"
#include "web/route.hpp"

namespace tovek::http::templates {

// The login form's fields, all three required; names match exactly, the first occurrence counts,
// other fields are ignored. URL is required and not used.
struct Login {
  std::string URL;
  std::string USERID;
  std::string return_url;

  // 422 (after an INFO line naming each missing field) when a field is missing.
  static web::Outcome<Login> from_fields(const web::FormFields& fields);
};

web::Route logged_in();
web::Route login_form();
web::Route login();
web::Route login_err();

}  // namespace tovek::http::templates
