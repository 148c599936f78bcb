#include "main/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "http/app.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/ports.hpp"
#include "log/log.hpp"
#include "main/listener.hpp"
#include "main/main.hpp"
#include "util/error.hpp"

namespace tovek::main {
namespace {

// How long a listener that could start is given to end with the one that could not: its server's
// graceful shutdown.
constexpr auto LAUNCH_END_LIMIT = std::chrono::seconds(30);

// The outcome of the two launch tasks as the main thread waits for it: the first error at once, or
// success once both have ended; after an error, the end of both.
class LaunchOutcome {
 public:
  void report(bool https, Expected<void, Error> result) {
    std::lock_guard lock(mutex_);
    ++ended_;
    if (!result && !error_) {
      error_ = result.error();
      failed_https_ = https;
    }
    changed_.notify_all();
  }
  // The first error, with whether it was the HTTPS listener's.
  Expected<void, std::pair<bool, Error>> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_.has_value() || ended_ == 2; });
    if (error_) return make_unexpected(std::make_pair(failed_https_, *error_));
    return {};
  }
  // Whether both have ended within `limit`.
  bool wait_for_both(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ == 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
  std::optional<Error> error_;
  bool failed_https_ = false;
};

// OIDC set-up: the settings and the provider client both, or neither. OIDC never stops the server.
http::OidcState setup_oidc() {
  auto oidc = http::oidc::setup_oidc();
  if (!oidc) {
    TLOG_ERROR("tovek", "{} OIDC is disabled.", oidc.error().message());
    return {};
  }
  if (!*oidc) return {};
  return {std::make_shared<http::oidc::OIDCClientLock>(std::move((*oidc)->second)),
          std::make_shared<http::oidc::OIDCConfig>(std::move((*oidc)->first))};
}

std::optional<web::App> build(bool https, const std::shared_ptr<http::session::SessionStoreHook>& hook,
                              const http::OidcState& oidc) {
  auto app = https ? http::build_https_server(hook, oidc) : http::build_http_server(hook, oidc);
  if (app) return std::move(*app);
  TLOG_ERROR("tovek", "Failed to configure {} server: {}", https ? "https" : "http",
             app.error().report());
  return std::nullopt;
}

}  // namespace

Expected<void, Error> serve(rt::Runtime& runtime, const SessionObjects& sessions, uint16_t http_port,
                            uint16_t https_port) {
  const http::OidcState oidc = setup_oidc();
  auto hook = std::make_shared<http::session::SessionStoreHook>(sessions.settings, sessions.store,
                                                                sessions.oidc_sessions);
  std::optional<web::App> http_slot, https_slot;
  if (http_port != 0) http_slot = build(false, hook, oidc);
  if (https_port != 0) https_slot = build(true, hook, oidc);
  const std::string host = http::configured_host(config::config());

  auto outcome = std::make_shared<LaunchOutcome>();
  auto stop = std::make_shared<LoopStop>();
  auto launch = [&](std::optional<web::App> slot, ListenerInfo info) {
    const bool https = info.is_https;
    boost::asio::co_spawn(
        runtime.io(), launch_server(runtime, std::move(slot), std::move(info), stop),
        [outcome, https](std::exception_ptr e, Expected<void, Error> result) {
          if (e) {
            std::string what = "the launch task ended abnormally";
            if (std::string text = what_of(e, ""); !text.empty()) what += ": " + text;
            result = make_unexpected(Error(what));
          }
          outcome->report(https, std::move(result));
        });
  };
  launch(std::move(http_slot), ListenerInfo{false, http_port, host});
  launch(std::move(https_slot), ListenerInfo{true, https_port, host});
  auto ended = outcome->wait();
  if (ended) return {};
  // Said now, not after the shutdown; and the other listener's loop ends with it, so the task
  // ends at once instead of waiting for the platform to stop it.
  const auto& [https, error] = ended.error();
  std::string text;
  for (const auto& line : report_lines(error)) {
    if (line.empty()) continue;
    if (!text.empty()) text += ' ';
    text += line;
  }
  TLOG_ERROR("tovek", "The {} listener cannot start: {}", https ? "HTTPS" : "HTTP", text);
  stop->request();
  // What a launch task holds (its application or server, and the platform objects in them, an IdP
  // context among them) goes when the task ends, which must be before the runtime and the platform
  // end; the other listener's server is shutting down with the stop.
  if (!outcome->wait_for_both(LAUNCH_END_LIMIT))
    TLOG_WARN("tovek", "The other listener did not end within {} s.", LAUNCH_END_LIMIT.count());
  return make_unexpected(error);
}

Expected<void, Error> run_server_runtime(rt::Runtime& runtime, const SessionObjects& sessions) {
  // Read without a warning: a port out of range gives the default here and in the listener's
  // settings alike, and building those settings is where it is reported, once.
  const uint16_t https_port = http::https_port(config::config(), false);
  const uint16_t http_port = http::http_port(config::config(), false);
  return serve(runtime, sessions, http_port, https_port);
}

}  // namespace tovek::main
