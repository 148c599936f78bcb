#pragma once
// Logout through the provider while OIDC is on: GET /QX_Logout (rank 1) ends the session here
// and sends the browser to the provider's end-session endpoint (RP-initiated logout), which sends
// it back to GET /logout/callback, the plain return point that goes on to "/".

#include "web/route.hpp"

namespace tovek::http::oidc {

web::Route oidc_logout();
web::Route oidc_logout_callback();

}  // namespace tovek::http::oidc
