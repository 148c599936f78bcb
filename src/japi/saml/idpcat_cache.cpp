#include "japi/saml/idpcat_cache.hpp"

#include "pelmar/caches.hpp"

namespace tovek::japi::saml {
namespace {

constexpr int64_t IDPCAT_SIZE = 20;

class IdpcatConsoleCache final : public pelmar::ConsoleCache {
 public:
  std::string_view name() const override { return "idpcat"; }
  Expected<void, std::string> show(const std::function<void(const pelmar::CacheStats&)>& report) override {
    return IDPCAT_CACHE().with([&](IdpcatCache& c, bool poisoned) -> Expected<void, std::string> {
      if (poisoned) return make_unexpected(std::string(POISONED));
      report(pelmar::CacheStats{c.capacity(), c.size(), c.hits(), c.misses(), std::nullopt});
      return {};
    });
  }
  Expected<void, std::string> reset(const std::function<void()>& cleared) override {
    return IDPCAT_CACHE().with([&](IdpcatCache& c, bool poisoned) -> Expected<void, std::string> {
      if (poisoned) return make_unexpected(std::string(POISONED));
      c.clear();
      cleared();
      return {};
    });
  }

 private:
  static constexpr std::string_view POISONED = "the lock was poisoned: a holder failed while holding it";
};

}  // namespace

pelmar::BlockingLocked<IdpcatCache>& IDPCAT_CACHE() {
  static pelmar::BlockingLocked<IdpcatCache> cache(
      static_cast<std::size_t>(pelmar::read_cache_setting("cache:idpcat:size", IDPCAT_SIZE, 1)));
  return cache;
}

pelmar::ConsoleCache& idpcat_console_cache() {
  static IdpcatConsoleCache view;
  return view;
}

}  // namespace tovek::japi::saml
