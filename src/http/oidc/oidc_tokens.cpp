/*
 * Builds the access token record from a token response, writes it as the JSON the web client
 * reads, and renders the session records for the log. The two outputs treat the token differently:
 * to_json writes it in full, while the debug functions put a placeholder in its place. The debug
 * functions nest, session over tokens over access token, so the placeholder holds at every level.
 */
#include "http/oidc/oidc_tokens.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tovek::http::oidc {
namespace {

constexpr std::string_view REDACTED = "<redacted>";

// The result includes the surrounding quotes and escapes, so to_json inserts it as it is. The
// replace handler matters because the default one throws on invalid UTF-8.
std::string json_string(const std::string& text) {
  // Tokens come from a parsed JSON answer, so they are valid UTF-8; a stray byte still cannot
  // break the answer.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The cast to nanoseconds fixes the precision, so %S prints the seconds with nine decimals.
std::string utc(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

}  // namespace

Expected<AccessToken, Error> AccessToken::from_token_response(const std::string& access_token,
                                                              std::optional<std::chrono::seconds> expires_in) {
  if (!expires_in) return make_unexpected(Error("Failed to get expires in"));
  // The lifetime counts from this clock reading, so the record should be built as soon as the
  // response arrives.
  return AccessToken{access_token, *expires_in, std::chrono::system_clock::now()};
}

Expected<std::string, Error> AccessToken::to_json() const {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(issue_time.time_since_epoch());
  if (since_epoch.count() < 0) return make_unexpected(Error("SystemTime must be later than UNIX_EPOCH"));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The part left after whole seconds: an issue time of 1700000000.25 s gives secs 1700000000 and
  // nanos 250000000.
  const auto nanos = since_epoch - secs;
  // A negative lifetime is written as 0, so the reader sees an expired token and never a negative
  // count.
  const auto lifetime = expires_in.count() < 0 ? 0 : expires_in.count();
  return fmt::format(R"({{"accessToken":{},"expires_in":{{"secs":{},"nanos":0}},)"
                     R"("issue_time":{{"secs_since_epoch":{},"nanos_since_epoch":{}}}}})",
                     json_string(access_token), lifetime, secs.count(), nanos.count());
}

std::string debug(const AccessToken& t) {
  return fmt::format("AccessToken {{ access_token: {}, expires_in: {}s, issue_time: {} }}", REDACTED,
                     t.expires_in.count(), utc(t.issue_time));
}

std::string debug(const TovekOIDCTokens& t) {
  return fmt::format("TovekOIDCTokens {{ access_token: {}, refresh_token: {} }}", debug(t.access_token), REDACTED);
}

std::string debug(const TovekOIDCSession& s) {
  return fmt::format("TovekOIDCSession {{ session_id: {:?}, tokens: {} }}", s.session_id,
                     s.tokens ? "Some(" + debug(*s.tokens) + ")" : std::string("None"));
}

}  // namespace tovek::http::oidc
