// JurixInit, jurix_term, jurix_post_init and the per-thread calls.

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "addin/addin.hpp"
#include "core/charset.hpp"
#include "core/datadir.hpp"
#include "core/handles.hpp"
#include "process/runtime.hpp"
#include "process/threads.hpp"

namespace jurix {
namespace threads {
namespace {
// Nested inits of this thread; g_open counts threads whose depth is above 0, not calls.
thread_local int t_depth = 0;
std::atomic<uint32_t> g_open{0};
}  // namespace

uint32_t open_count() { return g_open.load(); }
// Two inits on one thread raise g_open once, and it takes two terms to lower it again.
void init_current() {
  if (t_depth++ == 0) ++g_open;
}
bool term_current() {
  // An unmatched term is reported and must not drive the depth below 0.
  if (t_depth == 0) return false;
  if (--t_depth == 0) --g_open;
  return true;
}
int current_depth() { return t_depth; }
}  // namespace threads

namespace {

std::mutex g_init_lock;
// Set only when JurixInit succeeds and not cleared by jurix_term, so a failed start can be
// repeated but a second start after a successful one is refused.
bool g_initialised_once = false;

JSTATUS init_failure(const CoreError& e) {
  // The task stops on a failed JurixInit with a message of its own; this line says why.
  console::write_stderr_line("jurix: " + e.message);
  return e.status;
}

uint64_t console_max_bytes() {
  auto rt = runtime();
  if (!rt) return console::kDefaultMaxBytes;
  const std::string* v = rt->settings->current()->find(settings::kConsoleLogMaxBytes);
  if (!v) return console::kDefaultMaxBytes;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
  // The whole text must be a number above 0; "10MB" and "0" both fall back to the default.
  return (end && *end == 0 && n > 0) ? n : console::kDefaultMaxBytes;
}

// "memory 2, queue 1, thread 1"; empty when nothing is open.
std::string open_handles_text() {
  std::array<uint32_t, JURIX_HANDLE_KINDS> counts = handles().counts();
  counts[JURIX_KIND_THREAD] = threads::open_count();
  std::string out;
  for (int k = 0; k < JURIX_HANDLE_KINDS; ++k) {
    if (counts[k] == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", jurix_debug_kind_name(k), counts[k]);
  }
  return out;
}

}  // namespace
}  // namespace jurix

using namespace jurix;

extern "C" {

// Builds the Runtime privately and publishes it with set_runtime only once the steps before have
// succeeded, so other threads see either none or a complete one, and an early return publishes
// nothing.
JSTATUS JurixInit(int argc, char** argv) try {
  std::lock_guard guard(g_init_lock);
  if (g_initialised_once) return JERR_ALREADY_INITIALIZED;
  if (argc < 0 || (argc > 0 && argv == nullptr)) return JERR_BAD_ARGUMENT;

  auto rt = std::make_shared<Runtime>();
  rt->data_dir = datadir::resolve();
  if (auto ok = datadir::check(rt->data_dir); !ok) return init_failure(ok.error());

  const auto ini = rt->data_dir / std::string(settings::kFileName);
  if (::access(ini.c_str(), F_OK) != 0)
    return init_failure(CoreError(
        JERR_DATA_DIRECTORY, fmt::format("the data directory {} is not initialised (no {}); run "
                                         "`jurixadm init`",
                                         rt->data_dir.string(), settings::kFileName)));
  if (auto ok = datadir::check_private_file(ini); !ok) return init_failure(ok.error());
  // No runtime is published yet, so lines reported while opening go to standard error.
  auto live = settings::Live::open(ini, [](const std::string& line) { console_line(line); });
  if (!live) return init_failure(live.error());
  rt->settings = std::move(*live);
  // Asked directly, because fault_status goes through runtime(), which is still empty.
  if (JSTATUS f = rt->settings->fault("JurixInit")) return f;

  auto store = control::Store::open(rt->data_dir);
  if (!store) return init_failure(store.error());
  rt->store = std::move(*store);
  // The size limit is handed over as a function, which reads the published runtime and gives the
  // default until there is one.
  rt->console = std::make_unique<console::Log>(rt->data_dir / std::string(console::kFileName),
                                               console_max_bytes);
  rt->self = proc::self();
  rt->main_thread = std::this_thread::get_id();

  set_runtime(std::move(rt));
  threads::init_current();
  g_initialised_once = true;
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

void jurix_term(void) try {
  std::lock_guard guard(g_init_lock);
  auto rt = runtime();
  if (!rt) return;
  // Undoes the init that JurixInit made for its thread, before the count below, so that the main
  // thread is not listed as left open. Further unmatched inits still are.
  if (std::this_thread::get_id() == rt->main_thread && threads::current_depth() > 0)
    threads::term_current();

  if (std::string open = open_handles_text(); !open.empty())
    console_line("jurix_term: left open: " + open);

  // The objects go outside the table's lock, and before the store they may still talk to.
  { auto objects = handles().release_all(); }
  addin::terminate(*rt);
  // Empties the slot only; rt still holds a reference, so the Runtime lives on to the end of this
  // function.
  set_runtime(nullptr);
} catch (...) {
}

JSTATUS jurix_post_init(uint64_t*, uint32_t, uint32_t) try {
  if (!runtime()) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_thread_init(void) try {
  if (!runtime()) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  threads::init_current();
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_thread_term(void) try {
  if (!runtime()) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  // A thread with no init left to undo gets JERR_THREAD_NOT_INIT.
  return threads::term_current() ? JSTATUS{0} : JSTATUS{JERR_THREAD_NOT_INIT};
} catch (...) {
  return JERR_NO_MEMORY;
}

}  // extern "C"
