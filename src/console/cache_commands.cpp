#include "console/cache_commands.hpp"

#include <string>

#include "http/oidc/oidc_cache.hpp"
#include "http/session/session_store.hpp"
#include "japi/addin.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "log/log.hpp"
#include "pelmar/console_cache.hpp"

namespace tovek::console {
namespace {

// Start-up publishes the store before the queue exists, so this is met only by a console that
// runs without start-up (tests) or by a broken start-up; the command then says why it did nothing.
constexpr std::string_view NO_SESSION_STORE = "the session store has not been published";

void line(std::string text) { japi::addin_log_message(japi::TASK_NAME, std::move(text)); }

void number_line(std::string_view label, uint64_t n) { line("  " + std::string(label) + ": " + std::to_string(n)); }

// The caches with the uniform console view: their owners lock them.
pelmar::ConsoleCache* console_cache(CacheName name) {
  if (name == CacheName::Idpcat) return &japi::saml::idpcat_console_cache();
  return pelmar::platform_console_cache(cache_name_text(name));
}

void lock_failed(std::string_view verb, std::string_view name, const std::string& error) {
  TLOG_ERROR(LOG_TARGET, "Error {} cache '{}'.", verb, name);
  TLOG_DEBUG(LOG_TARGET, "Error {} cache '{}': {}", verb, name, error);
}

void clear_one(CacheName which) {
  const std::string_view name = cache_name_text(which);
  switch (which) {
    case CacheName::Session: {
      auto store = http::session::SESSION_STORE().get();
      if (!store) {
        TLOG_ERROR(LOG_TARGET, "Error clearing cache 'session': {}", NO_SESSION_STORE);
        return;
      }
      http::session::clear_sessions_blocking(*store);
      line("session cache cleared.");
      return;
    }
    case CacheName::Oidc: {
      auto slot = http::oidc::OIDC_CACHE().lock_write_blocking();
      if (!*slot) {
        TLOG_ERROR(LOG_TARGET, "Error clearing cache 'oidc'.");
        return;
      }
      (*slot)->clear();
      line("oidc cache cleared.");
      return;
    }
    default: {
      auto r = console_cache(which)->reset([&] { line(std::string(name) + " cache cleared."); });
      if (!r) lock_failed("clearing", name, r.error());
      return;
    }
  }
}

void show_one(CacheName which) {
  const std::string_view name = cache_name_text(which);
  switch (which) {
    case CacheName::Session: {
      auto store = http::session::SESSION_STORE().get();
      if (!store) {
        TLOG_ERROR(LOG_TARGET, "Error reading cache 'session': {}", NO_SESSION_STORE);
        return;
      }
      auto sessions = store->lock_read_blocking();
      line("Name: session");
      number_line("capacity", sessions->capacity());
      number_line("size", sessions->size());
      line("  max age: " + std::to_string(sessions->lifespan().count()) + " seconds");
      return;
    }
    case CacheName::Oidc: {
      // The write side, as for a reset: the report is one moment of the cache.
      auto slot = http::oidc::OIDC_CACHE().lock_write_blocking();
      if (!*slot) {
        TLOG_ERROR(LOG_TARGET, "Error reading cache 'oidc'.");
        return;
      }
      line("Name: oidc");
      number_line("capacity", (*slot)->capacity());
      number_line("size", (*slot)->size());
      return;
    }
    default: {
      auto r = console_cache(which)->show([&](const pelmar::CacheStats& s) {
        line("Name: " + std::string(name));
        number_line("capacity", s.capacity);
        number_line("size", s.size);
        number_line("hits", s.hits);
        number_line("misses", s.misses);
      });
      if (!r) lock_failed("reading", name, r.error());
      return;
    }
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
