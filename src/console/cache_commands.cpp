/*
 * Clears caches or prints their statistics on the console, for one named cache or for each name in
 * ALL_CACHE_NAMES. Either command resolves the name to a ConsoleCache, has it reset or show
 * itself, and then writes the outcome as console lines. A failure goes to the log instead, and a
 * run over all the names still moves on to the next cache.
 */
#include "console/cache_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "cache/console_cache.hpp"
#include "http/oidc/oidc_cache.hpp"
#include "http/session/session_store.hpp"
#include "japi/addin.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "log/log.hpp"
#include "pelmar/caches.hpp"

namespace tovek::console {
namespace {

void line(std::string text) { japi::addin_log_message(japi::TASK_NAME, std::move(text)); }

// The indent sets figures under their "Name:" line: "size" and 20 give "  size: 20".
void number_line(std::string_view label, uint64_t n) { line("  " + std::string(label) + ": " + std::to_string(n)); }

cache::ConsoleCache& console_cache(CacheName name) {
  switch (name) {
    case CacheName::Idpcat: return japi::saml::idpcat_console_cache();
    case CacheName::Session: return http::session::session_console_cache();
    case CacheName::Oidc: return http::oidc::oidc_console_cache();
    default: return *pelmar::platform_console_cache(cache_name_text(name));
  }
}

// `verb` is "clearing" or "reading".
void report_failure(std::string_view verb, std::string_view name, const cache::CacheFailure& failure) {
  if (failure.reason.empty()) {
    TLOG_ERROR(LOG_TARGET, "Error {} cache '{}'.", verb, name);
  } else if (failure.reason_on_error_line) {
    TLOG_ERROR(LOG_TARGET, "Error {} cache '{}': {}", verb, name, failure.reason);
  } else {
    // Here the reason is kept off the error line and goes into a second entry at debug level.
    TLOG_ERROR(LOG_TARGET, "Error {} cache '{}'.", verb, name);
    TLOG_DEBUG(LOG_TARGET, "Error {} cache '{}': {}", verb, name, failure.reason);
  }
}

// The lines are written after the cache's lock is released: writing a console line is a platform
// call, and no lock is held across one.
void clear_one(CacheName which) {
  cache::ConsoleCache& view = console_cache(which);
  if (auto r = view.reset([] {}); !r) return report_failure("clearing", view.name(), r.error());
  line(std::string(view.name()) + " cache cleared.");
}

void show_one(CacheName which) {
  cache::ConsoleCache& view = console_cache(which);
  cache::CacheStats stats;
  // The callback only copies the figures out, so that the printing below can wait until show has
  // returned.
  if (auto r = view.show([&](const cache::CacheStats& s) { stats = s; }); !r)
    return report_failure("reading", view.name(), r.error());
  line("Name: " + std::string(view.name()));
  number_line("capacity", stats.capacity);
  number_line("size", stats.size);
  switch (view.report_lines()) {
    case cache::ReportLines::Counters:
      number_line("hits", stats.hits);
      number_line("misses", stats.misses);
      break;
    case cache::ReportLines::MaxAge:
      // A cache with no lifespan set prints 0 seconds, the same as one whose lifespan is zero.
      line("  max age: " + std::to_string(stats.lifespan ? stats.lifespan->count() : 0) + " seconds");
      break;
    // Capacity and size are already printed above, so nothing is left to add.
    case cache::ReportLines::Sizes: break;
  }
}

}  // namespace

void clear_caches(std::optional<CacheName> which) {
  if (which) return clear_one(*which);
  for (CacheName name : ALL_CACHE_NAMES) clear_one(name);
}

void show_cache_stats(std::optional<CacheName> which) {
  if (which) return show_one(*which);
  for (CacheName name : ALL_CACHE_NAMES) show_one(name);
}

}  // namespace tovek::console
