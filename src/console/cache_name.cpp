/*
 * Maps each cache to its console name and back, the way back by comparing with the texts of the
 * switch, so each spelling is written once.
 */
#include "console/cache_name.hpp"

namespace tovek::console {

std::string_view cache_name_text(CacheName name) {
  switch (name) {
    case CacheName::Idpcat: return "idpcat";
    case CacheName::Ini: return "ini";
    case CacheName::LtpaLookup: return "ltpa-lookup";
    case CacheName::PersonLookup: return "person-lookup";
    case CacheName::ServerLookup: return "server-lookup";
    case CacheName::Session: return "session";
    case CacheName::Oidc: return "oidc";
  }
  return "";
}

std::optional<CacheName> parse_cache_name(std::string_view text) {
  // A cache left out of ALL_CACHE_NAMES is not found here.
  for (CacheName name : ALL_CACHE_NAMES)
    if (cache_name_text(name) == text) return name;
  return std::nullopt;
}

}  // namespace tovek::console
