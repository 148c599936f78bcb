#include "http/oidc/oidc_tokens.hpp"

#include <fmt/format.h>

namespace tovek::http::oidc {
namespace {

constexpr std::string_view REDACTED = "\"<redacted>\"";

}  // namespace

std::string debug(const AccessToken& t) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.issue_time.time_since_epoch());
  return fmt::format("AccessToken {{ access_token: {}, expires_in: {}s, issue_time: {}.{:09}s since epoch }}",
                     REDACTED, t.expires_in.count(),
                     since_epoch.count() / 1'000'000'000, since_epoch.count() % 1'000'000'000);
}

std::string debug(const TovekOIDCTokens& t) {
  return fmt::format("TovekOIDCTokens {{ access_token: {}, refresh_token: {} }}", debug(t.access_token), REDACTED);
}

std::string debug(const TovekOIDCSession& s) {
  return fmt::format("TovekOIDCSession {{ session_id: {:?}, tokens: {} }}", s.session_id,
                     s.tokens ? "Some(" + debug(*s.tokens) + ")" : std::string("None"));
}

}  // namespace tovek::http::oidc
