#pragma once
// TlsResolver: keeps the HTTPS listener's certificate current when it comes from the platform's
// certificate store. With TOVEK_WEB_HOST set, every handshake is served the resolver's current
// server context; once the interval `tlsPoll` has passed since the last successful refresh, one
// handshake reads the host's key-file certificate again and, when it makes a working context,
// puts that in place, so that a renewed certificate is used without a restart. A connection keeps
// the context it started with, so a swap never disturbs connections already open.
//
// TlsResolverHook creates the resolver when the HTTPS application starts, places it in the
// application's shared state and makes it the application's TLS selector.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "http/tls.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/hook.hpp"
#include "web/task.hpp"
#include "web/tls.hpp"

namespace tovek::rt {
class BlockingPool;
}
namespace tovek::web {
class App;
}

namespace tovek::http {

// The refresh interval, kept as whole seconds and a nanosecond remainder: any number of
// milliseconds that fits in 64 unsigned bits fits here (a negative tlsPoll read as unsigned is
// about 584 million years, far beyond what nanoseconds in 64 bits can count).
struct PollInterval {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below one second

  static PollInterval from_millis(uint64_t ms);
  // True when `elapsed` is longer than the interval (a negative time never is).
  bool exceeded_by(std::chrono::nanoseconds elapsed) const;
  // "3600s", "1.5s", "250ms", "0ns".
  std::string display() const;
  bool operator==(const PollInterval&) const = default;
};

// Where the resolver gets what it reads; tests put fakes in place of the platform.
struct TlsResolverSources {
  TlsSources platform;  // TOVEK_WEB_HOST and the certificate store search
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs the refreshes: the store search blocks, and no worker thread may wait on it.
  rt::BlockingPool* blocking = nullptr;

  // The platform's setting and store, the steady clock and `blocking`.
  static TlsResolverSources with_platform(rt::BlockingPool& blocking);
};

class TlsResolver {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads TOVEK_WEB_HOST (an unreadable setting is logged and leaves no host) and tlsPoll, and
  // builds the first context from the TLS settings of `app`, so that the resolver starts with the
  // certificate the listener starts with. Fails when `app` has no TLS settings or they make no
  // context.
  static web::Task<Expected<std::shared_ptr<TlsResolver>, Error>> init(const web::App& app,
                                                                       const config::ConfigStore& store,
                                                                       TlsResolverSources sources);

  // The context for one handshake: none without a host (the listener keeps its start context),
  // else the current one, refreshed first when the interval has passed and no other handshake is
  // refreshing or reading it. The client's hello is not consulted: one host, one certificate.
  web::Task<std::optional<web::TlsContext>> resolve() const;

  const std::optional<std::string>& web_host() const;
  PollInterval poll_interval() const;
  // The instant of the last successful refresh (creation at first). Waits for the lock without
  // suspending: for tests and threads that are not the runtime's workers.
  Clock::time_point last_refresh() const;

  struct State;  // the locks and what they guard; shared with a refresh running on the blocking pool

 private:
  explicit TlsResolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Start-up hook of the HTTPS application: creates the resolver, places it in shared state and sets
// the application's TLS selector to it. A failure of TlsResolver::init fails the start with its text.
class TlsResolverHook : public web::Hook {
 public:
  // The process-wide configuration, the platform and the running runtime's blocking pool.
  TlsResolverHook() = default;
  // For tests: another configuration and other sources.
  TlsResolverHook(const config::ConfigStore& store, TlsResolverSources sources)
      : store_(&store), sources_(std::move(sources)) {}

  std::string name() const override { return "TLS Certificate Resolver"; }
  unsigned kinds() const override { return web::kStartup | web::kSingleton; }
  web::Task<Expected<void, std::string>> on_startup(web::App& app) override;

 private:
  const config::ConfigStore* store_ = nullptr;
  std::optional<TlsResolverSources> sources_;
};

}  // namespace tovek::http
