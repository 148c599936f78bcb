#pragma once
// SamlConfig: the identity provider that the platform's catalogue idpcat.jdb names for a host, read
// through IDPCAT_CACHE. SAML login is on for a host exactly when the catalogue has an enabled
// IdPConfig document listing it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::japi::saml {

inline constexpr std::string_view LOG_TARGET = "tovek::japi::saml";

struct SamlConfig {
  std::string company_name;           // the signer name of every signed request; may be empty
  std::string provider_id;            // Issuer, and the base of this server's consumer addresses
  std::string sso_url;                // absolute URL, serialized
  std::optional<std::string> slo_url;  // absolute URL, serialized
};

// The configuration of `host` (as the request names it, without the port), from the cache or the
// catalogue. Never fails: every failure is logged and gives none, and the outcome is cached. A
// host that is not a host name (letters, digits, '-', '.', '_', or a bracketed IPv6 literal) gives
// none without a search: it would otherwise be pasted into the catalogue's selection formula.
std::optional<SamlConfig> load_idp_config(std::string_view host);
// The same as the cache holds it, shared rather than copied; null for none.
std::shared_ptr<const SamlConfig> find_idp_config(std::string_view host);

// The standard serialization of an absolute URL (for http and https: scheme and host in lower
// case, the default port dropped, "/" for an empty path), or the parser's error text.
Expected<std::string, std::string> serialize_absolute_url(std::string_view text);

// True for a host name or bracketed IPv6 literal that may stand in a formula's text constant.
bool is_host_name(std::string_view host);

}  // namespace tovek::japi::saml
