#pragma once
// IDPCAT_CACHE: the identity-provider configuration read from the platform catalogue for each
// request host, kept so that a busy host does not search the catalogue on every request. A host
// whose catalogue search found nothing is kept too, as a null entry: it is asked about as often.
//
// Rule for every user: look up under the lock, unlock, search the catalogue, lock again and store.

#include <memory>
#include <string>

#include "cache/blocking_locked.hpp"
#include "cache/console_cache.hpp"
#include "cache/size_cache.hpp"
#include "config/config.hpp"

namespace tovek::japi::saml {

// The identity-provider configuration for a host; defined by the SAML login.
struct SamlConfig;

// Host exactly as received -> its configuration, or null when the catalogue has none.
using IdpcatCache = cache::SizeCache<std::string, std::shared_ptr<const SamlConfig>>;

// Created on first use with the capacity cache:idpcat:size (default 20).
cache::BlockingLocked<IdpcatCache>& IDPCAT_CACHE();

// The capacity that cache:idpcat:size gives in `store`, warning under this module's target when
// it falls back to the default.
std::size_t idpcat_capacity(const config::ConfigStore& store);

// The console's view of the cache, named "idpcat".
cache::ConsoleCache& idpcat_console_cache();

}  // namespace tovek::japi::saml
