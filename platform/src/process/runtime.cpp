/*
 * Holds the process's one Runtime in a locked slot and settles what depends on it: whether calls
 * are allowed, whether a fault is set for an operation, and where console lines go. runtime()
 * returns a copy of the shared_ptr, so a caller's Runtime outlives a set_runtime made meanwhile.
 */
#include "process/runtime.hpp"

#include <atomic>
#include <mutex>

namespace jurix {
namespace {

std::mutex& runtime_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Runtime>& runtime_slot() {
  static auto* slot = new std::shared_ptr<Runtime>;  // outlives static destruction
  return *slot;
}

}  // namespace

std::shared_ptr<Runtime> runtime() {
  std::lock_guard guard(runtime_lock());
  return runtime_slot();
}

void set_runtime(std::shared_ptr<Runtime> rt) {
  // The lock is not recursive: a destructor that reached runtime() while it was held would block.
  std::shared_ptr<Runtime> old;
  {
    std::lock_guard guard(runtime_lock());
    old = std::move(runtime_slot());
    runtime_slot() = std::move(rt);
  }
  // `old` is destroyed here, outside the lock.
}

namespace {
std::atomic<bool> g_use_without_init{false};
}  // namespace

bool operations_allowed() { return g_use_without_init.load() || runtime() != nullptr; }

void allow_use_without_init(bool allowed) { g_use_without_init.store(allowed); }

// Not being initialised takes precedence over a configured fault.
JSTATUS entry_status(std::string_view op) {
  if (!operations_allowed()) return JERR_NOT_INITIALIZED;
  return fault_status(op);
}

JSTATUS fault_status(std::string_view op) {
  auto rt = runtime();
  // Without a runtime there are no settings to ask, even when use without init is allowed.
  return rt ? rt->settings->fault(op) : 0;
}

void console_line(std::string_view line) {
  if (auto rt = runtime(); rt && rt->console) rt->console->write_line(line);
  else console::write_stderr_line(line);
}

}  // namespace jurix
