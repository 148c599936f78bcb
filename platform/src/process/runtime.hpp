#pragma once
// The platform's state in this process, made by JurixInit and ended by jurix_term. Operations take
// a reference with runtime() for the length of the call, so a jurix_term on another thread never
// pulls the state from under a call in progress.

#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "control/control_store.hpp"
#include "core/console.hpp"
#include "core/proc.hpp"
#include "core/settings.hpp"

namespace jurix {

struct Runtime {
  std::filesystem::path data_dir;
  std::unique_ptr<settings::Live> settings;
  std::unique_ptr<console::Log> console;
  std::unique_ptr<control::Store> store;
  proc::Identity self;
  std::thread::id main_thread;
};

// Null before JurixInit and after jurix_term.
std::shared_ptr<Runtime> runtime();
void set_runtime(std::shared_ptr<Runtime> rt);

// Platform operations run between JurixInit and jurix_term. The library's own tests work on data
// directories without being a task, so they may allow use without JurixInit; the shared library
// does not export this, so a task cannot.
bool operations_allowed();
void allow_use_without_init(bool allowed);

// The status that the fault setting JurixFault.<op> gives the operation, 0 when none (or when the
// platform is not initialised).
JSTATUS fault_status(std::string_view op);

// What an operation answers before doing its work: JERR_NOT_INITIALIZED when operations are not
// allowed, else the injected fault of `op`, else 0.
JSTATUS entry_status(std::string_view op);

// One line on the server console (UTF-8); standard error only before JurixInit.
void console_line(std::string_view line);

}  // namespace jurix

// First statement of every operation that answers a status: JERR_NOT_INITIALIZED outside
// JurixInit..jurix_term, else the injected fault, if any.
#define JURIX_FAULT_POINT()                                     \
  do {                                                          \
    if (JSTATUS fault_ = ::jurix::entry_status(__func__)) return fault_; \
  } while (0)
