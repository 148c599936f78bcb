#pragma once
// POST /logout/callback: OpenID Connect back-channel logout. The provider posts a logout token;
// the platform validates it (OIDCValidateLogoutToken), and every session of this server started
// under the provider session it names is ended.

#include <optional>
#include <string>

#include "web/route.hpp"

namespace tovek::http::oidc {

// The provider's session id of a token that the platform accepts, else nothing (the reasons are
// logged). Makes a platform call: run it where blocking is allowed.
std::optional<std::string> validate_logout_token(const std::string& token, const std::string& provider_url,
                                                 const std::string& client_id);

// A short fingerprint of a security token for log lines: the first 16 hexadecimal digits of its
// SHA-256, never the token.
std::string token_fingerprint(std::string_view token);

web::Route oidc_backchannel_logout_callback();

}  // namespace tovek::http::oidc
