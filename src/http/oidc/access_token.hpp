#pragma once
// GET /accessToken: the provider's access token of a federated login, handed to the web client as
// JSON. A token that has expired, or was handed out before, is renewed first at the provider with
// the refresh token; a session without tokens, or whose renewal fails, is logged out.
//
// One renewal at a time per session: concurrent requests of a session wait for the renewal in
// progress and take its token, rather than each spending the rotating refresh token (the second
// would be refused and log the session out).

#include <chrono>

#include "http/oidc/oidc_tokens.hpp"
#include "web/route.hpp"

namespace tovek::http::oidc {

// Elapsed since the issue time (none when it lies ahead) strictly beyond the lifetime; logs the
// DEBUG line with both in whole seconds.
bool access_token_expired(const AccessToken& token,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

web::Route oidc_access_token();

}  // namespace tovek::http::oidc
