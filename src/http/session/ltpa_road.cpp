/*
 * Starts a session from the LTPA2 cookie of a request: the token is decoded, the user's name is
 * cut out of it and looked up as a person, and a session is created for that person. A step that
 * fails ends the attempt with no session rather than an error, so the request simply counts as not
 * logged in.
 */
#include "http/session/ltpa_road.hpp"

#include <string>
#include <utility>

#include "http/session/session_start.hpp"
#include "log/log.hpp"
#include "ltpa2/ltpa2.hpp"
#include "ltpa2/ltpa_config.hpp"
#include "pelmar/person_lookup.hpp"

namespace tovek::http::session {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::session";

}  // namespace

web::Task<std::optional<Resolution>> ltpa_session(web::Request& req) {
  auto cookie = ltpa2::find_ltpa_config(req);
  if (!cookie) co_return std::nullopt;

  auto attributes = ltpa2::decode_ltpa2_token(cookie->token, cookie->config.aes_key, cookie->config.rsa_key);
  if (!attributes) {
    TLOG_INFO(LOG_TARGET, "Failure reading ltpa cookie.");
    TLOG_DEBUG(LOG_TARGET, "Failure reading ltpa cookie: {}", attributes.error().debug());
    co_return std::nullopt;
  }
  // "u" is "user:REALM/DN": the realm ends at the first "/", and the rest, further slashes
  // included, is the user's distinguished name.
  const auto u = attributes->find("u");
  if (u == attributes->end()) co_return std::nullopt;
  const auto slash = u->second.find('/');
  if (slash == std::string::npos) co_return std::nullopt;

  // "user:REALM/CN=Ann/O=X" passes on "CN=Ann/O=X". The view points into `attributes`, which the
  // coroutine keeps alive while the lookup is awaited.
  auto person = co_await pelmar::lookup_person(ltpa2::ltpa_name_to_jurix(std::string_view(u->second).substr(slash + 1)));
  if (!person) {
    TLOG_INFO(LOG_TARGET, "Lookup user in ltpa cookie failed.");
    TLOG_DEBUG(LOG_TARGET, "Lookup user in ltpa cookie failed: {}", person.error().text());
    co_return std::nullopt;
  }
  co_return create_auth_session(req, *person, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace tovek::http::session
