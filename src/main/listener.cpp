#include "main/listener.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>

#include "console/console.hpp"
#include "japi/addin.hpp"
#include "japi/mq.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "util/text.hpp"
#include "web/server.hpp"
#include "web/shutdown.hpp"

namespace tovek::main {
namespace {

// What one add-in loop owns: the listener's status line and its handle of the task's queue. Released
// by the loop when it ends; a state dropped before its loop ran (the runtime shut down first)
// releases them without notifying the web server.
class AddinLoopState {
 public:
  AddinLoopState(ListenerInfo info, web::ShutdownHandle shutdown, uint32_t status_line, uint32_t queue,
                 std::shared_ptr<std::atomic<bool>> bind_failed, std::shared_ptr<const LoopStop> stop)
      : info_(std::move(info)),
        shutdown_(std::move(shutdown)),
        status_line_(status_line),
        queue_(queue),
        bind_failed_(std::move(bind_failed)),
        stop_(std::move(stop)) {}
  ~AddinLoopState() {
    if (!released_) {
      jurix_status_line_delete(status_line_);
      if (queue_ != 0) jurix_mq_close(queue_, 0);
    }
  }
  AddinLoopState(const AddinLoopState&) = delete;
  AddinLoopState& operator=(const AddinLoopState&) = delete;

  void run();

 private:
  ListenerInfo info_;
  web::ShutdownHandle shutdown_;
  uint32_t status_line_;
  uint32_t queue_;
  std::shared_ptr<std::atomic<bool>> bind_failed_;
  std::shared_ptr<const LoopStop> stop_;
  bool released_ = false;
};

const char* scheme(const ListenerInfo& info) { return info.is_https ? "HTTPS" : "HTTP"; }

// The family and bytes of an IP literal, or none when `text` is no IP literal.
std::optional<std::string> ip_bytes(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  unsigned char buf[16];
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return "6" + std::string(buf, buf + 16);
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return "4" + std::string(buf, buf + 4);
  return std::nullopt;
}

// Whether the configured host is the address the server binds. A host that is no IP literal (a
// name, a typing error) makes the server bind the unspecified address instead, and the lines that
// say where the listener listens must name that address, not the text that was not used.
bool names_bound_address(const std::string& host, const std::string& bound) {
  const auto h = ip_bytes(host);
  return h && h == ip_bytes(bound);
}

void AddinLoopState::run() {
  const std::string listening = japi::string_to_jmbcs(
      fmt::format("{} Listening on {}:{}", scheme(info_), info_.host, info_.port));
  // A listener whose address could not be bound must not claim to listen.
  const std::string failed = japi::string_to_jmbcs(
      fmt::format("{} Failed to listen on {}:{}", scheme(info_), info_.host, info_.port));
  while (jurix_addin_idle(1000) == 0 && !stop_->requested()) {
    jurix_status_line_set_text(status_line_, bind_failed_->load() ? failed.data() : listening.data());
    if (auto r = console::process_console_commands(queue_); !r) {
      TLOG_ERROR("tovek", "Error processing console command.");
      TLOG_DEBUG("tovek", "Error processing console command: {}", r.error().report());
      break;
    }
  }
  shutdown_.notify();
  released_ = true;
  if (queue_ != 0) jurix_mq_close(queue_, 0);
  jurix_status_line_delete(status_line_);
}

Expected<void, Error> start_addin_side(web::ShutdownHandle shutdown, rt::Runtime& runtime,
                                       ListenerInfo info,
                                       std::shared_ptr<std::atomic<bool>> bind_failed,
                                       std::shared_ptr<const LoopStop> stop) {
  const std::string task = japi::string_to_jmbcs(japi::TASK_NAME);
  const uint32_t status_line = jurix_status_line_create(task.data());
  auto queue = japi::mq_open(japi::task_queue_name(japi::TASK_NAME));
  if (!queue) {
    jurix_status_line_delete(status_line);
    return make_unexpected(queue.error());
  }
  auto state = std::make_shared<AddinLoopState>(std::move(info), std::move(shutdown), status_line,
                                                *queue, std::move(bind_failed), std::move(stop));
  runtime.blocking().submit([state] { state->run(); });
  return {};
}

}  // namespace

void LoopStop::request() {
  std::vector<web::ShutdownHandle> servers;
  {
    std::lock_guard lock(mutex_);
    requested_.store(true);
    servers.swap(servers_);
  }
  for (const auto& server : servers) server.notify();
}

void LoopStop::shut_down_with(web::ShutdownHandle server) {
  {
    std::lock_guard lock(mutex_);
    if (!requested_.load()) {
      servers_.push_back(std::move(server));
      return;
    }
  }
  server.notify();
}

web::Task<Expected<void, Error>> launch_server(rt::Runtime& runtime, std::optional<web::App> slot,
                                               ListenerInfo info, std::shared_ptr<LoopStop> stop) {
  if (!slot) co_return Expected<void, Error>{};
  auto prepared = co_await std::move(*slot).prepare();
  if (!prepared)
    co_return make_unexpected(
        japi::JurixError{0, 0, prepared.error().report()}.boxed());
  web::Server server = std::move(*prepared);
  // A launched server ends only when its shutdown is asked for, and keeps what it holds until then,
  // past the runtime's end if need be: the stop asks for it too, whether or not the loop has run.
  stop->shut_down_with(server.shutdown_handle());
  if (const std::string& bound = server.settings().address; !names_bound_address(info.host, bound)) {
    TLOG_WARN("tovek", "The host {} is not an IP address: {} listens on {}.", text::quoted(info.host),
              scheme(info), bound);
    info.host = bound;
  }
  TLOG_INFO("tovek", "{} Listening on {}:{}.", scheme(info), info.host, info.port);
  auto bind_failed = std::make_shared<std::atomic<bool>>(false);
  if (auto started = start_addin_side(server.shutdown_handle(), runtime, info, bind_failed, std::move(stop));
      !started)
    co_return make_unexpected(started.error());
  if (auto launched = co_await server.launch(runtime.contexts()); !launched) {
    bind_failed->store(true);
    TLOG_ERROR("tovek", "{}", launched.error().report());
  }
  co_return Expected<void, Error>{};
}

}  // namespace tovek::main
