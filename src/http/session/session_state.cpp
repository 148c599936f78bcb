/*
 * Renders a session's state as a single line of text; strings are quoted and escaped, so a line
 * break in a name cannot split it.
 */
#include "http/session/session_state.hpp"

#include <fmt/format.h>

namespace tovek::http::session {
namespace {

// An absent value gives None, the text a gives Some("a").
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

}  // namespace

std::string debug(const TovekSessionState& s) {
  return fmt::format(
      "TovekSessionState {{ user: {:?}, saml_name_id: {}, home_server_cn: {}, return_url: {}, nonce: {}, "
      "tovek_oidc_session: {} }}",
      s.user, optional_text(s.saml_name_id), optional_text(s.home_server_cn), optional_text(s.return_url), s.nonce,
      s.tovek_oidc_session ? "Some(" + oidc::debug(*s.tovek_oidc_session) + ")" : std::string("None"));
}

}  // namespace tovek::http::session
