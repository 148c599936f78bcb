#include "http/session/session_config.hpp"

#include <string>

#include "log/log.hpp"

namespace tovek::http::session {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::session";

// Only the ASCII letters are folded: no other character lower-cases to a letter of "strict" or
// "lax", so a full Unicode mapping would choose the same way.
SameSite parse_same_site(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "strict") return SameSite::Strict;
  if (lower == "lax") return SameSite::Lax;
  return SameSite::None;
}

}  // namespace

std::string_view same_site_text(SameSite s) {
  switch (s) {
    case SameSite::Strict: return "Strict";
    case SameSite::Lax: return "Lax";
    case SameSite::None: break;
  }
  return "None";
}

SessionConfig read_session_config(const config::ConfigStore& store,
                                  std::vector<std::string>* deferred_warnings) {
  SessionConfig c;
  c.secure = config::get_bool(store, "session:secure").value_or(true);
  if (auto same_site = config::get_string(store, "session:sameSite")) c.same_site = parse_same_site(*same_site);
  c.http_only = config::get_bool(store, "session:httpOnly").value_or(true);
  if (auto path = config::get_string(store, "session:path")) c.path = std::move(*path);
  auto warn = [&](std::string warning) {
    if (deferred_warnings)
      deferred_warnings->push_back(std::move(warning));
    else
      log::emit(log::Level::Warn, LOG_TARGET, std::move(warning));
  };

  // A negative age would end every session the moment it starts: nobody could stay logged in.
  c.max_age = config::get_int(store, "session:maxAge");
  if (c.max_age && *c.max_age < 0) {
    warn("The session:maxAge " + std::to_string(*c.max_age) + " is negative; using the default of " +
         std::to_string(DEFAULT_SESSION_LIFESPAN.count()) + " seconds instead.");
    c.max_age.reset();
  }
  c.expires = config::get_int(store, "session:expires");

  // The store reserves room for this many sessions when it is made: 0 cannot make a store, and a
  // negative value, taken as unsigned, would ask for more memory than exists.
  if (auto size = config::get_int(store, "session_cache_size")) {
    const auto as_unsigned = static_cast<uint64_t>(*size);
    if (as_unsigned >= 1 && as_unsigned <= MAX_SESSION_CACHE_SIZE)
      c.cache_size = as_unsigned;
    else
      warn("Could not read session_cache_size from config, using default.");
  }
  return c;
}

std::chrono::seconds session_lifespan(const SessionConfig& config) {
  if (!config.max_age) return DEFAULT_SESSION_LIFESPAN;
  return std::chrono::seconds(*config.max_age < 0 ? 0 : *config.max_age);
}

}  // namespace tovek::http::session
