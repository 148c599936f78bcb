#include "process/runtime.hpp"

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
  std::shared_ptr<Runtime> old;
  {
    std::lock_guard guard(runtime_lock());
    old = std::move(runtime_slot());
    runtime_slot() = std::move(rt);
  }
  // `old` is destroyed here, outside the lock.
}

JSTATUS fault_status(std::string_view op) {
  auto rt = runtime();
  return rt ? rt->settings->fault(op) : 0;
}

void console_line(std::string_view line) {
  if (auto rt = runtime(); rt && rt->console) rt->console->write_line(line);
  else console::write_stderr_line(line);
}

}  // namespace jurix
