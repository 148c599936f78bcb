#pragma once
// The provider's tokens as an OIDC login leaves them in the session of the web client: the
// access token with its lifetime, the refresh token, and the provider's session identifier that
// back-channel logout finds the session by. Plain values, copied wherever they are handed on.
//
// Token texts are secrets: the debug renderings below show a placeholder instead, so that a
// session written to the log never carries them.

#include <chrono>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

struct AccessToken {
  std::string access_token;  // exactly as the provider issued it
  // The lifetime the provider gave, in whole seconds (providers give whole seconds; the
  // hand-out mark sets it to zero).
  std::chrono::seconds expires_in{};
  std::chrono::system_clock::time_point issue_time{};  // when the record was built

  // The record from a token response's access token and "expires_in" (absent: the error
  // "Failed to get expires in"), issued now.
  static Expected<AccessToken, Error> from_token_response(const std::string& access_token,
                                                          std::optional<std::chrono::seconds> expires_in);

  // The body of GET /accessToken, compact and in this member order:
  // {"accessToken":"…","expires_in":{"secs":N,"nanos":0},
  //  "issue_time":{"secs_since_epoch":N,"nanos_since_epoch":N}}
  // An issue time before 1970 cannot be written: "SystemTime must be later than UNIX_EPOCH".
  Expected<std::string, Error> to_json() const;
};

struct TovekOIDCTokens {
  AccessToken access_token;
  std::string refresh_token;  // exactly as the provider issued it
};

struct TovekOIDCSession {
  // The provider's session for this login: the ID token's "sid", or its "sub" when "sid" is empty.
  std::string session_id;
  // Only after a federated login whose vault scope the provider granted.
  std::optional<TovekOIDCTokens> tokens;
};

// Debug renderings for log lines: the record name and its fields in order, token texts replaced.
std::string debug(const AccessToken& t);
std::string debug(const TovekOIDCTokens& t);
std::string debug(const TovekOIDCSession& s);

}  // namespace tovek::http::oidc
