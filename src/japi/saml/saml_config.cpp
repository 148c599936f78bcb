#include "japi/saml/saml_config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "japi/database.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "jurixlib.h"
#include "log/log.hpp"

namespace tovek::japi::saml {
namespace {

constexpr const char* IDPCAT_DB = "idpcat.jdb";
constexpr const char* IDPCAT_VIEW = "($IdPConfigs)";
constexpr std::size_t ITEM_BUFFER = 2000;
constexpr std::size_t MAX_HOST = 255;

std::string selection_formula(std::string_view host) {
  return fmt::format(
      "\n        (Form = {{IdPConfig}})\n"
      "        & @IsMember(@LowerCase({{{}}});@LowerCase(IdPHostname))\n"
      "        & (IdPState = \"1\")\n    ",
      host);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

  std::array<char, ITEM_BUFFER> buffer{};
  SamlConfig config;
  auto company = database::get_text_item(*note, "CompanyName", buffer);
  if (!company) {
    TLOG_ERROR(LOG_TARGET, "Failed to get company name from idpcat doc.");
    TLOG_DEBUG(LOG_TARGET, "Failed to get company name from idpcat doc: {}", company.error().text());
    return std::nullopt;
  }
  config.company_name = std::move(*company);
  auto provider = database::get_text_item(*note, "IdPProviderID", buffer);
  if (!provider) {
    TLOG_ERROR(LOG_TARGET, "Failed to get provider id from idpcat doc.");
    TLOG_DEBUG(LOG_TARGET, "Failed to get provider id from idpcat doc: {}", provider.error().text());
    return std::nullopt;
  }
  config.provider_id = std::move(*provider);
  auto sso = database::get_text_item(*note, "SingleSignOnServiceURL", buffer);
  if (!sso) {
    TLOG_ERROR(LOG_TARGET, "Failed to get sso url from idpcat doc.");
    TLOG_DEBUG(LOG_TARGET, "Failed to get sso url from idpcat doc: {}", sso.error().text());
    return std::nullopt;
  }
  auto sso_url = serialize_absolute_url(*sso);
  if (!sso_url) {
    TLOG_ERROR(LOG_TARGET, "Failed to parse sso url from idpcat doc.");
    TLOG_DEBUG(LOG_TARGET, "Failed to parse sso url from idpcat doc: {}", sso_url.error());
    return std::nullopt;
  }
  config.sso_url = std::move(*sso_url);
  if (auto slo = database::get_text_item(*note, "SAMLSloUrl", buffer); !slo) {
    TLOG_WARN(LOG_TARGET, "Failed to get slo url from idpcat doc.");
    TLOG_DEBUG(LOG_TARGET, "Failed to get slo url from idpcat doc: {}", slo.error().text());
  } else if (auto slo_url = serialize_absolute_url(*slo); !slo_url) {
    TLOG_WARN(LOG_TARGET, "Failed to parse slo url from idpcat doc.");
    TLOG_DEBUG(LOG_TARGET, "Failed to parse slo url from idpcat doc: {}", slo_url.error());
  } else {
    config.slo_url = std::move(*slo_url);
  }
  return config;
}

}  // namespace

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > MAX_HOST) return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' &&
           host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
         std::string_view::npos;
}

Expected<std::string, std::string> serialize_absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return make_unexpected(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = ascii_lower(c);
  if (scheme != "http" && scheme != "https") {
    std::string out(u.buffer());
    out.replace(0, scheme.size(), scheme);
    return out;
  }
  if (!u.has_authority() || u.encoded_host().empty()) return make_unexpected(std::string("empty host"));
  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  for (char c : u.encoded_host()) out += ascii_lower(c);
  const bool default_port = u.port().empty() || (scheme == "http" && u.port() == "80") ||
                            (scheme == "https" && u.port() == "443");
  if (u.has_port() && !default_port) out += ":" + std::string(u.port());
  out += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

std::optional<SamlConfig> load_idp_config(std::string_view host) {
  if (!is_host_name(host)) {
    TLOG_DEBUG(LOG_TARGET, "No IdP configuration for a host that is not a host name.");
    return std::nullopt;
  }
  const std::string key(host);
  auto cached = IDPCAT_CACHE().lock([&](IdpcatCache& c) -> std::optional<std::shared_ptr<const SamlConfig>> {
    if (auto* hit = c.get(key)) return *hit;
    return std::nullopt;
  });
  if (cached) return *cached ? std::optional<SamlConfig>(**cached) : std::nullopt;

  auto outcome = read_catalogue(host);
  std::shared_ptr<const SamlConfig> stored = outcome ? std::make_shared<const SamlConfig>(*outcome) : nullptr;
  IDPCAT_CACHE().lock([&](IdpcatCache& c) { c.insert(key, std::move(stored)); });
  return outcome;
}

}  // namespace tovek::japi::saml
