/*
 * Holds the process-wide cache of pending logins and gives the console a view of it. The slot's
 * creation and create_oidc_cache both build through configured_cache, so they apply the same
 * settings and defaults. The console operations and create_oidc_cache take the slot's write lock
 * and test the optional inside before they act.
 */
#include "http/oidc/oidc_cache.hpp"

#include "pelmar/caches.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

constexpr int64_t OIDC_SIZE = 10000;
constexpr int64_t OIDC_LIFESPAN = 600;  // seconds

class OidcConsoleCache final : public cache::ConsoleCache {
 public:
  std::string_view name() const override { return "oidc"; }
  cache::ReportLines report_lines() const override { return cache::ReportLines::Sizes; }
  Expected<void, cache::CacheFailure> show(const std::function<void(const cache::CacheStats&)>& report) override {
    auto slot = OIDC_CACHE().lock_write_blocking();
    if (!*slot) return make_unexpected(cache::CacheFailure{});
    report(cache::stats_of(**slot));
    return {};
  }
  Expected<void, cache::CacheFailure> reset(const std::function<void()>& cleared) override {
    // An empty slot fails without calling cleared. Clearing removes the entries but leaves the
    // cache in the slot, so later logins can still be stored.
    auto slot = OIDC_CACHE().lock_write_blocking();
    if (!*slot) return make_unexpected(cache::CacheFailure{});
    (*slot)->clear();
    cleared();
    return {};
  }
};

// The size is read first, so that its warning comes first.
OidcCache configured_cache() {
  const auto size = static_cast<std::size_t>(pelmar::read_cache_setting(LOG_TARGET, "cache:oidc:size", OIDC_SIZE, 1));
  const std::chrono::seconds lifespan(pelmar::read_cache_setting(LOG_TARGET, "cache:oidc:lifespan", OIDC_LIFESPAN, 0));
  return OidcCache(size, lifespan);
}

}  // namespace

OidcCacheSlot& OIDC_CACHE() {
  // A function-local static is initialised once even when several threads arrive together. It
  // starts with a cache, so create_oidc_cache fills only a slot that was emptied since.
  static OidcCacheSlot slot{std::optional<OidcCache>(configured_cache())};
  return slot;
}

void create_oidc_cache() {
  // The settings are read (and any warning logged) before the lock is taken: the lock guards
  // memory work only.
  auto cache = configured_cache();
  auto slot = OIDC_CACHE().lock_write_blocking();
  if (!*slot) slot->emplace(std::move(cache));
}

cache::ConsoleCache& oidc_console_cache() {
  static OidcConsoleCache view;
  return view;
}

}  // namespace tovek::http::oidc
