/*
 * Finds the identity-provider configuration of a request host and keeps the answer in
 * IDPCAT_CACHE. find_idp_config checks the host, looks in the cache and, on a miss, runs
 * read_catalogue and stores what it gave; load_idp_config hands out a copy of the same result.
 * Both addresses of a configuration pass through serialize_absolute_url before they are kept. The
 * host check has to come first, because the host is written into the search formula as text.
 */
#include "japi/saml/saml_config.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "japi/database.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "util/text.hpp"
#include "web/uri.hpp"
#include "web/url.hpp"

namespace tovek::japi::saml {
namespace {

constexpr const char* IDPCAT_DB = "idpcat.jdb";
constexpr const char* IDPCAT_VIEW = "($IdPConfigs)";
constexpr std::size_t ITEM_BUFFER = 2000;
constexpr std::size_t MAX_HOST = 255;

// The doubled braces come out as single ones, which quote the host in the formula: host Mail gives
// @LowerCase({Mail}). A closing brace in the host would end that literal early, so the host must
// have passed is_host_name. Both sides are lower-cased, so case does not affect the match.
std::string selection_formula(std::string_view host) {
  return fmt::format(
      "\n        (Form = {{IdPConfig}})\n"
      "        & @IsMember(@LowerCase({{{}}});@LowerCase(IdPHostname))\n"
      "        & (IdPState = \"1\")\n    ",
      host);
}


// Reads the catalogue for one host; every failure logs its lines and gives none.
std::optional<SamlConfig> read_catalogue(std::string_view host) {
  auto db = database::open_database(IDPCAT_DB);
  if (!db) {
    TLOG_TRACE(LOG_TARGET, "Failed to open idpcat database: {}", IDPCAT_DB);
    TLOG_DEBUG(LOG_TARGET, "Failed to open idpcat database: {}", db.error().text());
    return std::nullopt;
  }
  auto formula = database::compile_formula(selection_formula(host));
  if (!formula) {
    TLOG_ERROR(LOG_TARGET, "Failed to compile idpcat configuration formula.");
    TLOG_DEBUG(LOG_TARGET, "Failed to compile idpcat configuration formula: {}", formula.error().text());
    return std::nullopt;
  }
  auto table = database::search_database(*db, std::move(*formula), IDPCAT_VIEW, 0, JURIX_NOTE_CLASS_DOCUMENT);
  if (!table) {
    TLOG_ERROR(LOG_TARGET, "Failed to search for idpcat configuration.");
    TLOG_DEBUG(LOG_TARGET, "Failed to search for idpcat configuration: {}", table.error().text());
    return std::nullopt;
  }
  database::IdTableIter ids(*table);
  const auto first = ids.next();
  if (!first) {
    TLOG_WARN(LOG_TARGET, "No IdP configuration found.");
    TLOG_TRACE(LOG_TARGET, "No IdP configuration found for host: {}.", host);
    return std::nullopt;
  }
  // The second ID is fetched only to warn about it; the first in the table's order is used.
  if (ids.next()) {
    TLOG_WARN(LOG_TARGET, "Multiple idpcat configurations found, Using the first one.");
    TLOG_TRACE(LOG_TARGET, "Multiple idpcat configurations found for {}. Using the first one.", host);
  }
  auto note = database::open_note(*db, *first, 0);
  if (!note) {
    TLOG_ERROR(LOG_TARGET, "Failed to open idpcat configuration note.");
    TLOG_DEBUG(LOG_TARGET, "Failed to open idpcat configuration note: {}", note.error().text());
    return std::nullopt;
  }

  // One buffer for every item; a failure is logged at `level` as "Failed to get <what> from
  // idpcat doc." and gives none.
  std::array<char, ITEM_BUFFER> buffer{};
  // The text is returned as a string of its own, so the next item may overwrite the shared buffer.
  auto item = [&](const char* name, std::string_view what, log::Level level) -> std::optional<std::string> {
    auto text = database::get_text_item(*note, name, buffer);
    if (text) return std::move(*text);
    TLOG(level, LOG_TARGET, "Failed to get {} from idpcat doc.", what);
    TLOG_DEBUG(LOG_TARGET, "Failed to get {} from idpcat doc: {}", what, text.error().text());
    return std::nullopt;
  };
  auto url = [&](const std::string& text, std::string_view what, log::Level level) -> std::optional<std::string> {
    auto parsed = serialize_absolute_url(text);
    if (parsed) return std::move(*parsed);
    TLOG(level, LOG_TARGET, "Failed to parse {} from idpcat doc.", what);
    TLOG_DEBUG(LOG_TARGET, "Failed to parse {} from idpcat doc: {}", what, parsed.error());
    return std::nullopt;
  };

  // Company name, provider ID and sign-on address are required: the first one missing or bad ends
  // the read with none, and the items after it are not tried.
  SamlConfig config;
  auto company = item("CompanyName", "company name", log::Level::Error);
  if (!company) return std::nullopt;
  config.company_name = std::move(*company);
  auto provider = item("IdPProviderID", "provider id", log::Level::Error);
  if (!provider) return std::nullopt;
  config.provider_id = std::move(*provider);
  auto sso = item("SingleSignOnServiceURL", "sso url", log::Level::Error);
  if (!sso) return std::nullopt;
  auto sso_url = url(*sso, "sso url", log::Level::Error);
  if (!sso_url) return std::nullopt;
  config.sso_url = std::move(*sso_url);
  // A missing or bad logout address leaves the configuration usable without one.
  if (auto slo = item("SAMLSloUrl", "slo url", log::Level::Warn)) config.slo_url = url(*slo, "slo url", log::Level::Warn);
  return config;
}

}  // namespace

// Checks characters and length, not structure, so a..b passes. Between brackets only hex digits,
// colons and dots are allowed: [::1] passes, while [] and an address with a % zone do not.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > MAX_HOST) return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' &&
           host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
         std::string_view::npos;
}

// Brings http and https addresses to one spelling: scheme and host in lower case, no default port,
// and a path that starts with a slash. Under https, host IdP with port 0443 and query ?a=1 comes
// out as host idp without a port, followed by /?a=1.
Expected<std::string, std::string> serialize_absolute_url(std::string_view text) {
  auto parsed = web::parse_uri(text);
  if (!parsed) return make_unexpected(parsed.error());
  const boost::urls::url& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = text::ascii_lower(c);
  // Other schemes are only lower-cased. The scheme stands at the start and keeps its length, so it
  // can be replaced in place.
  if (scheme != "http" && scheme != "https") {
    std::string out(u.buffer());
    out.replace(0, scheme.size(), scheme);
    return out;
  }
  if (!u.has_authority()) return make_unexpected(std::string("empty host"));
  // IPvFuture is no host of a browser.
  if (u.host_type() == boost::urls::host_type::ipvfuture) return make_unexpected(std::string("invalid IPv6 address"));
  const std::string_view host = u.encoded_host();
  if (host.empty()) return make_unexpected(std::string("empty host"));
  const std::string_view port = u.port();
  // Counts the digits as written, leading zeros included: 00443 passes and becomes 443, 000443 is
  // refused.
  if (port.size() > 5) return make_unexpected(std::string("invalid port"));
  std::string number(port);
  while (number.size() > 1 && number.front() == '0') number.erase(0, 1);
  if (!number.empty() && !web::parse_port(number)) return make_unexpected(std::string("port out of range"));

  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  for (char c : host) out += text::ascii_lower(c);
  // An empty port, from a bare colon or none at all, counts as the default.
  const bool default_port =
      number.empty() || (scheme == "http" && number == "80") || (scheme == "https" && number == "443");
  if (!default_port) out += ":" + number;
  // Path, query and fragment as written: the grammar has checked their characters.
  const std::string_view rest = text.substr(u.scheme().size() + 3 + u.encoded_authority().size());
  // The rest begins after the scheme, the three characters of :// and the authority: https with
  // idp:443 skips 5 + 3 + 7 = 15. A query or fragment that follows the authority directly gets a
  // slash before it.
  if (!rest.starts_with('/')) out += '/';
  out += rest;
  return out;
}

std::shared_ptr<const SamlConfig> find_idp_config(std::string_view host) {
  if (!is_host_name(host)) {
    TLOG_DEBUG(LOG_TARGET, "No IdP configuration for a host that is not a host name.");
    return nullptr;
  }
  const std::string key(host);
  // The outer optional tells a miss from a cached null: nullopt means the host is not in the
  // cache, a null pointer inside means it is known to have no configuration. The pointer is copied
  // under the lock, so it stays valid if the entry is later dropped.
  auto cached = IDPCAT_CACHE().lock([&](IdpcatCache& c) -> std::optional<std::shared_ptr<const SamlConfig>> {
    if (auto* hit = c.get(key)) return *hit;
    return std::nullopt;
  });
  if (cached) return std::move(*cached);

  // Runs without the lock, so two requests for the same new host may both miss and both read the
  // catalogue.
  auto outcome = read_catalogue(host);
  // Whatever made read_catalogue give none, the entry stored is null, and later lookups that hit
  // it answer from it.
  std::shared_ptr<const SamlConfig> stored = outcome ? std::make_shared<const SamlConfig>(std::move(*outcome)) : nullptr;
  IDPCAT_CACHE().lock([&](IdpcatCache& c) { c.insert(key, stored); });
  return stored;
}

std::optional<SamlConfig> load_idp_config(std::string_view host) {
  auto config = find_idp_config(host);
  if (!config) return std::nullopt;
  // Copies the whole configuration, so the caller's value is independent of the shared cached one.
  return *config;
}

}  // namespace tovek::japi::saml
