#pragma once
// The start of an OpenID Connect login (GET /login, rank 3): the browser goes to the provider's
// authorization endpoint with an authorization-code request protected by PKCE (S256), a state and
// a nonce; what the callback needs to finish the login waits in OIDC_CACHE under a new identifier
// that the browser keeps in the encrypted cookie "oidc_session_id".

#include <string>

#include "web/route.hpp"

namespace tovek::http::oidc {

inline constexpr std::string_view LOGIN_STATE_COOKIE = "oidc_session_id";
// Where a login goes afterwards when it names no usable return URL.
inline constexpr std::string_view DEFAULT_LOGIN_RETURN_URL = "/tovek/?auth=true";

struct Pkce {
  std::string verifier;   // 32 random bytes in base64url (43 characters)
  std::string challenge;  // base64url of the verifier's SHA-256
};
Pkce make_pkce();
// 16 random bytes in base64url (22 characters): a state or a nonce.
std::string random_token();

web::Route oidc_login();

}  // namespace tovek::http::oidc
