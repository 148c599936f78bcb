#include "console/cache_commands.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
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

// What a report shows of one cache, taken under its lock in one go. The lines are written after the
// lock is released: writing a console line is a platform call, and no lock is held across one.
struct Figures {
  uint64_t capacity = 0;
  uint64_t size = 0;
  std::optional<uint64_t> hits;
  std::optional<uint64_t> misses;
  std::optional<std::chrono::seconds> lifespan;  // shown as "max age"
};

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
      http::session::clear_sessions(*store);
      break;
    }
    case CacheName::Oidc: {
      bool present = false;
      {
        auto slot = http::oidc::OIDC_CACHE().lock_write_blocking();
        if (*slot) (*slot)->clear();
        present = slot->has_value();
      }
      if (!present) {
        TLOG_ERROR(LOG_TARGET, "Error clearing cache 'oidc'.");
        return;
      }
      break;
    }
    default: {
      auto r = console_cache(which)->reset([] {});
      if (!r) {
        lock_failed("clearing", name, r.error());
        return;
      }
      break;
    }
  }
  line(std::string(name) + " cache cleared.");
}

void write_report(std::string_view name, const Figures& f) {
  line("Name: " + std::string(name));
  number_line("capacity", f.capacity);
  number_line("size", f.size);
  if (f.hits) number_line("hits", *f.hits);
  if (f.misses) number_line("misses", *f.misses);
  if (f.lifespan) line("  max age: " + std::to_string(f.lifespan->count()) + " seconds");
}

void show_one(CacheName which) {
  const std::string_view name = cache_name_text(which);
  Figures figures;
  switch (which) {
    case CacheName::Session: {
      auto store = http::session::SESSION_STORE().get();
      if (!store) {
        TLOG_ERROR(LOG_TARGET, "Error reading cache 'session': {}", NO_SESSION_STORE);
        return;
      }
      {
        auto sessions = store->read();
        figures = {sessions->capacity(), sessions->size(), std::nullopt, std::nullopt, sessions->lifespan()};
      }
      break;
    }
    case CacheName::Oidc: {
      // The write side, as for a reset, so that no login changes the cache while it is read.
      bool present = false;
      {
        auto slot = http::oidc::OIDC_CACHE().lock_write_blocking();
        if (*slot) figures = {(*slot)->capacity(), (*slot)->size(), std::nullopt, std::nullopt, std::nullopt};
        present = slot->has_value();
      }
      if (!present) {
        TLOG_ERROR(LOG_TARGET, "Error reading cache 'oidc'.");
        return;
      }
      break;
    }
    default: {
      auto r = console_cache(which)->show([&](const pelmar::CacheStats& s) {
        figures = {s.capacity, s.size, s.hits, s.misses, std::nullopt};
      });
      if (!r) {
        lock_failed("reading", name, r.error());
        return;
      }
      break;
    }
  }
  write_report(name, figures);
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
