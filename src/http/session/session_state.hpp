#pragma once
// TovekSessionState: the data of one logged-in session. It lives only in memory, in the session
// store, shared between the store's entry and the requests of that session.

#include <cstdint>
#include <optional>
#include <string>

#include "http/oidc/oidc_tokens.hpp"

namespace tovek::http::session {

struct TovekSessionState {
  std::string user;                           // the user's name as the login resolved it
  std::optional<std::string> saml_name_id;    // NameID of a session started by SAML login
  std::optional<std::string> home_server_cn;  // common name of the user's home (mail) server
  std::optional<std::string> return_url;      // where the browser goes after login
  uint64_t nonce = 0;                         // the value the session's cookie must carry
  std::optional<oidc::TovekOIDCSession> tovek_oidc_session;  // the tokens of an OIDC login
};

// "TovekSessionState { user: ..., ... }" with every field in order; OIDC tokens redacted.
std::string debug(const TovekSessionState& s);

}  // namespace tovek::http::session
