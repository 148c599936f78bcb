#pragma once
// One listener: its launch task and its add-in loop. The loop paces itself with the platform's idle
// call, keeps the listener's status line, runs the console commands, and shuts the listener's web
// server down when the platform asks the task to stop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/app.hpp"
#include "web/shutdown.hpp"
#include "web/task.hpp"

namespace tovek::main {

struct ListenerInfo {
  bool is_https = false;
  uint16_t port = 0;
  std::string host;
};

// Ends the add-in loops it is given to at their next pass (within the idle call's second), as the
// platform's stop request does. The server body sets it when it gives up on the listeners because
// one could not start: the task then ends at once instead of leaving the other loop to the
// runtime's shutdown limit.
class LoopStop {
 public:
  // Ends the loops and shuts down every server handed to shut_down_with().
  void request();
  bool requested() const { return requested_.load(); }
  // Shuts `server` down at the request, at once when it was made already: a server ends with the
  // request whether or not its loop has run by then.
  void shut_down_with(web::ShutdownHandle server);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::vector<web::ShutdownHandle> servers_;
};

// Prepares and launches `slot` (nothing when empty) and serves until its shutdown has finished.
// Errors: the application could not be prepared, or the message queue could not be opened.
web::Task<Expected<void, Error>> launch_server(rt::Runtime& runtime, std::optional<web::App> slot,
                                               ListenerInfo info, std::shared_ptr<LoopStop> stop);

}  // namespace tovek::main
