#pragma once
// CacheName: the caches that the console commands "cache reset" and "cache show" act on. The order
// of the enumeration is the order of "all caches" and of the possible values in the parser's texts.

#include <array>
#include <optional>
#include <string_view>

namespace tovek::console {

enum class CacheName { Idpcat, Ini, LtpaLookup, PersonLookup, ServerLookup, Session, Oidc };

inline constexpr std::array<CacheName, 7> ALL_CACHE_NAMES = {
    CacheName::Idpcat,       CacheName::Ini,     CacheName::LtpaLookup, CacheName::PersonLookup,
    CacheName::ServerLookup, CacheName::Session, CacheName::Oidc};

// The console name: "idpcat", "ini", "ltpa-lookup", "person-lookup", "server-lookup", "session",
// "oidc".
std::string_view cache_name_text(CacheName name);
// The cache of exactly that console name (case-sensitive, no aliases), else none.
std::optional<CacheName> parse_cache_name(std::string_view text);

}  // namespace tovek::console
