#pragma once
// One listener: its launch task and its add-in loop. The loop paces itself with the platform's idle
// call, keeps the listener's status line, runs the console commands, and shuts the listener's web
// server down when the platform asks the task to stop.

#include <cstdint>
#include <optional>
#include <string>

#include "rt/runtime.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/app.hpp"
#include "web/task.hpp"

namespace tovek::main {

struct ListenerInfo {
  bool is_https = false;
  uint16_t port = 0;
  std::string host;
};

// Prepares and launches `slot` (nothing when empty) and serves until its shutdown has finished.
// Errors: the application could not be prepared, or the message queue could not be opened.
web::Task<Expected<void, Error>> launch_server(rt::Runtime& runtime, std::optional<web::App> slot,
                                               ListenerInfo info);

}  // namespace tovek::main
