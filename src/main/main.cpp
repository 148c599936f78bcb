// Start-up in its fixed order, the runtime around the server body, and both ends of the task.
#include "main/main.hpp"

#include <chrono>

#include "config/config.hpp"
#include "http/settings.hpp"
#include "http/web_version.hpp"
#include "japi/addin.hpp"
#include "japi/dyn/oidc.hpp"
#include "japi/japi.hpp"
#include "japi/mq.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "main/logging.hpp"
#include "main/serve.hpp"
#include "main/session_objects.hpp"
#include "rt/runtime.hpp"

namespace tovek::main {
namespace {

constexpr auto RUNTIME_SHUTDOWN_LIMIT = std::chrono::seconds(30);

// The task's queue, open from its creation until shutdown.
class TaskQueue {
 public:
  explicit TaskQueue(uint32_t handle) : handle_(handle) {}
  ~TaskQueue() { close(); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  void close() {
    if (handle_ != 0) jurix_mq_close(std::exchange(handle_, 0), 0);
  }

 private:
  uint32_t handle_;
};

void console(std::string_view line) { japi::addin_log_message_text(japi::TASK_NAME, line); }

bool backchannel_logout_enabled() {
  auto value = config::config_get("oidc:backchannel_logout:enabled");
  return value && (*value)->as_bool() && *(*value)->as_bool();
}

// A split that was asked for and not made is worth a warning (the task runs on, with OpenSSL's
// objects in malloc's larger size classes); the heap in use otherwise is for the debug log only.
void log_openssl_heap(OpensslHeap heap) {
  switch (heap) {
    case OpensslHeap::Malloc:
      TLOG_DEBUG("tovek", "OpenSSL allocates through malloc, as the rest of the task does.");
      return;
    case OpensslHeap::CLibrary:
      TLOG_DEBUG("tovek", "OpenSSL allocates from the C library's heap, the rest of the task through jemalloc.");
      return;
    case OpensslHeap::NotCLibrary:
      TLOG_WARN("tovek",
                "OpenSSL allocates through malloc, not the C library's heap: __libc_malloc, __libc_realloc "
                "or __libc_free in this process is not the C library's own.");
      return;
    case OpensslHeap::Refused:
      TLOG_WARN("tovek",
                "OpenSSL allocates through malloc, not the C library's heap: it had allocated before the "
                "task could set its allocator.");
      return;
  }
}

// Steps from the configuration on. Any error ends the task through the exit path.
Expected<void, Error> start_and_serve(OpensslHeap openssl_heap) {
  const auto& loaded = config::CONFIG();
  if (!loaded)
    return make_unexpected(Error("Error parsing tovek-config.yml. " + loaded.error().report()));

  // The store's lock is a std::shared_mutex, which cannot be left broken by a failed holder, so
  // publishing cannot fail.
  SessionObjects sessions = make_session_objects(*loaded);
  publish_session_store(sessions);

  if (auto logging = log::init_logging(); !logging) return make_unexpected(logging.error());
  log_openssl_heap(openssl_heap);
  for (const auto& warning : sessions.deferred_warnings) TLOG_WARN("tovek", "{}", warning);
  http::warn_short_cookie_key(*loaded);

  if (auto stat = japi::update_stat(1, japi::ServerStat::version_server(std::string(VERSION)));
      !stat)
    return make_unexpected(stat.error().boxed());

  if (backchannel_logout_enabled()) {
    (void)japi::dynamic::oidc::SEC_ADD_OIDC_PROVIDER();
    (void)japi::dynamic::oidc::OIDC_VALIDATE_LOGOUT_TOKEN();
  }

  TLOG_INFO("tovek", "TovekServer task initialized. Version: {}", VERSION);

  if (auto web = http::check_web_version()) {
    if (auto stat = japi::update_stat(1, japi::ServerStat::version_web(*web)); !stat)
      return make_unexpected(stat.error().boxed());
    TLOG_INFO("tovek", "Tovek Web version: {}", *web);
  }

  if (config::config_get("saml"))
    TLOG_WARN("tovek",
              "Older SAML configuration found in tovek-config.yml. Please update to the new "
              "configuration that utilizes idpcat.jdb.");

  auto queue_handle = japi::mq_create(japi::task_queue_name(japi::TASK_NAME));
  if (!queue_handle) return make_unexpected(queue_handle.error());
  TaskQueue queue(*queue_handle);

  // Only the task that owns the queue is the running one: a second start refused the queue must
  // not remove the deploy databases that the running task still serves.
  remove_deploy_leftovers();

  auto runtime = rt::Runtime::build({platform_thread_start, platform_thread_stop});
  if (!runtime) return make_unexpected(runtime.error());  // the queue closes on the way out

  auto served = run_server_runtime(**runtime, sessions);
  (*runtime)->shutdown(RUNTIME_SHUTDOWN_LIMIT);
  queue.close();
  return served;
}

void end_task() {
  console("TovekServer task terminated.");
  jurix_addin_exit(0);
  jurix_term();
}

}  // namespace

void main(OpensslHeap openssl_heap) {
  if (auto r = japi::init_jurix(); !r) japi::fatal("Failed to JurixInit! " + r.error().debug());
  if (auto r = japi::addin_sdk_init(); !r) {
    jurix_term();
    japi::fatal("Failed to AddInSDKInit! code: " + r.error().report());
  }
  uint64_t reserved = 0;
  (void)jurix_post_init(&reserved, 0, 0);
  jurix_status_line_delete(japi::addin_query_status_line().handle);

  if (auto r = start_and_serve(openssl_heap); !r) {
    for (const auto& line : report_lines(r.error())) console(line);
  }
  end_task();
}

}  // namespace tovek::main
