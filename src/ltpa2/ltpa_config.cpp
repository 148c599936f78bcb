#include "ltpa2/ltpa_config.hpp"

#include <memory>

#include "log/log.hpp"
#include "ltpa2/ltpa2.hpp"
#include "pelmar/caches.hpp"
#include "web/request.hpp"

namespace tovek::ltpa2 {
namespace {

using Configs = std::shared_ptr<const pelmar::LtpaConfigs>;

// The configurations for `cookie_name`: from the cache, else from the directory (stored, even
// when empty). The directory is searched without the cache's lock; two requests that miss at once
// both search, and the later store wins.
std::optional<Configs> configs_for(const std::string& cookie_name) {
  Configs hit = pelmar::LTPA_LOOKUP_CACHE().lock([&](pelmar::LtpaLookupCache& cache) -> Configs {
    const Configs* found = cache.get(cookie_name);
    return found ? *found : nullptr;
  });
  if (hit) return hit;

  auto found = pelmar::find_ltpa_configs(cookie_name);
  if (!found) {
    TLOG_WARN(LOG_TARGET, "Failure to find a matching LTPA token config.");
    TLOG_DEBUG(LOG_TARGET, "Failure to find a matching LTPA token config: {}", found.error().debug());
    return std::nullopt;
  }
  auto configs = std::make_shared<const pelmar::LtpaConfigs>(pelmar::LtpaConfigs{std::move(*found)});
  pelmar::LTPA_LOOKUP_CACHE().lock([&](pelmar::LtpaLookupCache& cache) { cache.insert(cookie_name, configs); });
  return configs;
}

}  // namespace

std::optional<LtpaCookie> find_ltpa_config(const web::Request& req) { return find_ltpa_config(req, config::config()); }

std::optional<LtpaCookie> find_ltpa_config(const web::Request& req, const config::ConfigStore& config) {
  auto name = config::config_get(config, "ltpa:cookieName");
  if (!name || !(*name)->as_string()) return std::nullopt;
  const std::string& cookie_name = *(*name)->as_string();
  auto token = req.cookies().get(cookie_name);
  if (!token) return std::nullopt;

  auto configs = configs_for(cookie_name);
  if (!configs) return std::nullopt;
  const auto host = req.host();
  if (!host) {
    TLOG_INFO(LOG_TARGET, "Request had no matching host header");
    return std::nullopt;
  }
  // A byte comparison without a label boundary: ".example.com" and "example.com" both match
  // "mail.example.com", and so does "ample.com". The token's signature is what proves it.
  for (const auto& candidate : (*configs)->list)
    if (host->name.ends_with(candidate.token_domain)) return LtpaCookie{std::move(*token), candidate};
  return std::nullopt;
}

}  // namespace tovek::ltpa2
