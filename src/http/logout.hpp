#pragma once
// GET "/QX_Logout?<return>" (rank 2, mounted at "/"): ends the request's session and, when the
// request's host has a SAML identity provider, sends the browser on to that provider's logout.
// The session is gone from the store, and the cookie deleted by this answer, before the logout
// request for the provider is built, whatever the provider does afterwards. The query parameter
// `return` is accepted and not used: the route never sends a browser to an address it was given.

#include "web/route.hpp"

namespace tovek::http {

web::Route logout();

}  // namespace tovek::http
