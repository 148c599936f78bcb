#include "main/serve.hpp"

#include "config/config.hpp"
#include "jurixlib.h"
#include "rt/blocking.hpp"

namespace tovek::main {
namespace {

uint16_t port_setting(std::string_view key, uint16_t fallback) {
  auto value = config::config_get(key);
  if (!value || !(*value)->as_int()) return fallback;
  return static_cast<uint16_t>(*(*value)->as_int());  // the low 16 bits are the port
}

// Until the listeners are built, the body only waits, on the blocking pool, for the platform to
// ask the task to stop.
rt::Task<Expected<void, Error>> serve(rt::Runtime& runtime, SessionObjects, uint16_t, uint16_t) {
  co_await rt::spawn_blocking(runtime.blocking(), [] {
    while (jurix_addin_idle(1000) == 0) {
    }
  });
  co_return Expected<void, Error>{};
}

}  // namespace

Expected<void, Error> run_server_runtime(rt::Runtime& runtime, const SessionObjects& sessions) {
  const uint16_t https_port = port_setting("port", 9443);
  const uint16_t http_port = port_setting("httpPort", 9080);
  return rt::block_on(runtime, serve(runtime, sessions, http_port, https_port));
}

}  // namespace tovek::main
