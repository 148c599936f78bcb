#pragma once
// ShutdownHandle: asks a running server to shut down gracefully, from any thread, any number of
// times (only the first request counts). Handlers that run long (WebSocket sessions) observe it
// with requested() or by awaiting wait().

#include <memory>

#include "web/task.hpp"

namespace tovek::web {

class ShutdownHandle {
 public:
  struct State;
  ShutdownHandle();  // a handle of its own, not tied to a server (for tests)
  explicit ShutdownHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Requests the shutdown. Cheap, thread-safe, idempotent.
  void notify() const;
  bool requested() const;
  // Completes once the shutdown has been requested (at once when it already was). Cancellable
  // (by awaitable operators or a cancellation slot), so it can race a read.
  Task<void> wait() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovek::web
