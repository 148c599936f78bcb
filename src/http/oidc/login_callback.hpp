#pragma once
// GET /login/callback: the provider sends the browser back here with a code (or an error). The
// login is completed (complete_login.hpp), the person looked up by the ID token's subject, and a
// session started that carries the provider's session id and tokens and is filed under that id
// for back-channel logout.

#include "web/route.hpp"

namespace tovek::http::oidc {

web::Route oidc_login_callback();

}  // namespace tovek::http::oidc
