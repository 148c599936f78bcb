#include "http/tls_resolver.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "rt/async_rw_lock.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "web/app.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::tls_resolver";
constexpr uint64_t kDefaultPollMillis = 3'600'000;  // one hour
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

PollInterval PollInterval::from_millis(uint64_t ms) {
  return PollInterval{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
}

bool PollInterval::exceeded_by(std::chrono::nanoseconds elapsed) const {
  if (elapsed.count() <= 0) return false;
  // Compared in the interval's own units, so that neither side is ever converted to a count that
  // could overflow.
  const auto n = static_cast<uint64_t>(elapsed.count());
  const uint64_t s = n / kNanosPerSecond;
  const auto rest = static_cast<uint32_t>(n % kNanosPerSecond);
  return s > seconds || (s == seconds && rest > nanos);
}

std::string PollInterval::display() const {
  if (seconds == 0) {
    if (nanos == 0) return "0ns";
    if (nanos % 1'000'000 == 0) return fmt::format("{}ms", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format("{}us", nanos / 1'000);
    return fmt::format("{}ns", nanos);
  }
  if (nanos == 0) return fmt::format("{}s", seconds);
  std::string fraction = fmt::format("{:09}", nanos);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}.{}s", seconds, fraction);
}

TlsResolverSources TlsResolverSources::with_platform(rt::BlockingPool& blocking) {
  return TlsResolverSources{TlsSources::platform(), [] { return std::chrono::steady_clock::now(); }, &blocking};
}

// The lock order is config_lock (write), then last_refresh_lock (write); nobody asks for
// config_lock while holding last_refresh_lock.
struct TlsResolver::State {
  std::optional<std::string> web_host;
  PollInterval poll_interval;
  TlsResolverSources sources;

  rt::AsyncRwLock last_refresh_lock;
  Clock::time_point last_refresh;  // under last_refresh_lock

  rt::AsyncRwLock config_lock;
  web::TlsContext config;  // under config_lock

  // Reads the host's certificate from the store and, when it makes a context, makes that the
  // current one and moves last_refresh. Anything else keeps the current context and leaves
  // last_refresh where it was, so that the next handshake tries again. The caller holds
  // config_lock for writing; this runs on the blocking pool, where waiting for last_refresh_lock
  // is allowed.
  void refresh() {
    const std::string& host = *web_host;
    auto found = sources.platform.key_file_certs(host);
    if (!found) {
      TLOG_ERROR(LOG_TARGET, "Error reading tls creds from certstore: {}", found.error().text());
      return;
    }
    if (!*found) {
      TLOG_DEBUG(LOG_TARGET, "No certs found for {}", host);
      return;
    }
    auto next = web::TlsContext::from_settings(tls_config_from_pem((*found)->chain, (*found)->key));
    if (!next) {
      TLOG_ERROR(LOG_TARGET, "Error creating new ServerConfig: {}", next.error().report());
      return;
    }
    TLOG_DEBUG(LOG_TARGET, "Updating TLS config for {}", host);
    // The old context lives on in the connections that started with it, and goes with the last.
    config = std::move(*next);
    auto guard = last_refresh_lock.lock_write_blocking();
    last_refresh = sources.now();
  }
};

web::Task<Expected<std::shared_ptr<TlsResolver>, Error>> TlsResolver::init(const web::App& app,
                                                                           const config::ConfigStore& store,
                                                                           TlsResolverSources sources) {
  auto st = std::make_shared<State>();
  if (!sources.now) sources.now = [] { return Clock::now(); };

  auto host = sources.platform.ini_value("TOVEK_WEB_HOST");
  if (!host) {
    TLOG_ERROR(LOG_TARGET, "Error reading TOVEK_WEB_HOST");
    TLOG_DEBUG(LOG_TARGET, "Error reading TOVEK_WEB_HOST: {}", host.error().text());
  } else if (*host && !(*host)->empty()) {
    // An empty setting names no host, as it does when the listener's certificate is chosen.
    st->web_host = std::move(**host);
  }
  if (st->web_host && !sources.blocking)
    co_return make_unexpected(Error("The TLS certificate resolver has no blocking pool to read the certificate store on"));

  st->last_refresh = sources.now();

  const auto& tls = app.settings().tls;
  if (!tls) co_return make_unexpected(Error("The application has no TLS settings"));
  auto first = web::TlsContext::from_settings(*tls);
  if (!first) co_return make_unexpected(std::move(first.error()));
  st->config = std::move(*first);

  // A YAML integer is a number of milliseconds taken as unsigned, so that a negative one means
  // "practically never"; any other value falls back to an hour.
  uint64_t ms = kDefaultPollMillis;
  if (auto value = config::config_get(store, "tlsPoll"); value) {
    if (const int64_t* i = (*value)->as_int()) ms = static_cast<uint64_t>(*i);
  }
  st->poll_interval = PollInterval::from_millis(ms);
  TLOG_DEBUG(LOG_TARGET, "Polling for TLS certs every {}", st->poll_interval.display());

  st->sources = std::move(sources);
  co_return std::shared_ptr<TlsResolver>(new TlsResolver(std::move(st)));
}

web::Task<std::optional<web::TlsContext>> TlsResolver::resolve() const {
  // The handshake's own reference keeps the locks alive while it waits on them.
  std::shared_ptr<State> st = state_;
  if (!st->web_host) co_return std::nullopt;
  TLOG_TRACE(LOG_TARGET, "Resolving TLS config for: {}", *st->web_host);

  bool passed = false;
  {
    auto guard = co_await st->last_refresh_lock.read();
    passed = st->poll_interval.exceeded_by(st->sources.now() - st->last_refresh);
  }

  // At most one refresh at a time: the handshake that gets the write lock at once refreshes. The
  // store search blocks, so the search, the rebuild and the swap run as one job on the blocking
  // pool, which owns the write lock until it is done; this handshake waits for the job without
  // holding a worker thread, and the others wait for the read lock.
  if (passed) {
    if (auto taken = st->config_lock.try_write()) {
      auto write = std::make_shared<rt::AsyncRwLock::WriteGuard>(std::move(*taken));
      auto job = [st, write]() -> web::TlsContext {
        st->refresh();
        web::TlsContext current = st->config;
        write->unlock();
        return current;
      };
      // A job the pool drops unrun (the runtime is ending) releases the lock as it goes.
      co_return co_await rt::spawn_blocking(*st->sources.blocking, std::move(job));
    }
  }

  auto guard = co_await st->config_lock.read();
  web::TlsContext current = st->config;
  guard.unlock();
  co_return current;
}

const std::optional<std::string>& TlsResolver::web_host() const { return state_->web_host; }

PollInterval TlsResolver::poll_interval() const { return state_->poll_interval; }

TlsResolver::Clock::time_point TlsResolver::last_refresh() const {
  auto guard = state_->last_refresh_lock.lock_read_blocking();
  return state_->last_refresh;
}

web::Task<Expected<void, std::string>> TlsResolverHook::on_startup(web::App& app) {
  TlsResolverSources sources;
  if (sources_) {
    sources = *sources_;
  } else if (rt::Runtime* runtime = rt::Runtime::current()) {
    sources = TlsResolverSources::with_platform(runtime->blocking());
  } else {
    sources.platform = TlsSources::platform();
  }
  const config::ConfigStore& store = store_ ? *store_ : config::config();
  auto resolver = co_await TlsResolver::init(app, store, std::move(sources));
  if (!resolver) co_return make_unexpected(resolver.error().report());
  app.manage(*resolver);
  app.set_tls_selector([resolver = *resolver]() { return resolver->resolve(); });
  co_return Expected<void, std::string>{};
}

}  // namespace tovek::http
