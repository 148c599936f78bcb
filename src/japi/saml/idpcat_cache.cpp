/*
 * Holds the IdP configuration cache and its console view as function-local statics, so each is
 * constructed once even when threads race to the first call.
 */
#include "japi/saml/idpcat_cache.hpp"

#include "cache/blocking_console_cache.hpp"
#include "japi/saml/saml_config.hpp"
#include "pelmar/caches.hpp"

namespace tovek::japi::saml {
namespace {

constexpr int64_t IDPCAT_SIZE = 20;

}  // namespace

std::size_t idpcat_capacity(const config::ConfigStore& store) {
  return static_cast<std::size_t>(pelmar::read_cache_setting(LOG_TARGET, store, "cache:idpcat:size", IDPCAT_SIZE, 1));
}

cache::BlockingLocked<IdpcatCache>& IDPCAT_CACHE() {
  // The capacity setting is read on the first call only; later calls return the same cache.
  static cache::BlockingLocked<IdpcatCache> cache(
      static_cast<std::size_t>(pelmar::read_cache_setting(LOG_TARGET, "cache:idpcat:size", IDPCAT_SIZE, 1)));
  return cache;
}

cache::ConsoleCache& idpcat_console_cache() {
  static cache::BlockingConsoleCache<IdpcatCache> view("idpcat", &IDPCAT_CACHE);
  return view;
}

}  // namespace tovek::japi::saml
