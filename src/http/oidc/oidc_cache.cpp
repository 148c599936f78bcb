#include "http/oidc/oidc_cache.hpp"

#include "pelmar/caches.hpp"

namespace tovek::http::oidc {
namespace {

constexpr int64_t OIDC_SIZE = 10000;
constexpr int64_t OIDC_LIFESPAN = 600;  // seconds

}  // namespace

OidcCacheSlot& OIDC_CACHE() {
  static OidcCacheSlot slot;
  return slot;
}

void create_oidc_cache() {
  // The settings are read (and any warning logged) before the lock is taken: the lock guards
  // memory work only. The size is read first, so its warning comes first.
  const auto size = static_cast<std::size_t>(pelmar::read_cache_setting("cache:oidc:size", OIDC_SIZE, 1));
  const std::chrono::seconds lifespan(pelmar::read_cache_setting("cache:oidc:lifespan", OIDC_LIFESPAN, 0));
  auto slot = OIDC_CACHE().lock_write_blocking();
  if (!*slot) slot->emplace(size, lifespan);
}

}  // namespace tovek::http::oidc
