// AddInSDKInit, the idle call and the stop request, status lines, the server console, statistics
// and jurix_addin_exit.

#include "addin/addin.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "core/charset.hpp"
#include "jurixlib.h"

namespace jurix::addin {
namespace {

// What the signal handler touches: a flag and a descriptor, nothing else.
volatile std::sig_atomic_t g_signal_stop = 0;
int g_wake_fd = -1;

// Sticky: once a stop has been seen, every later idle call answers it at once.
std::atomic<bool> g_stop_seen{false};
std::atomic<bool> g_exited{false};
std::atomic<int64_t> g_task_id{0};

struct sigaction g_old_term {};
struct sigaction g_old_int {};
bool g_signals_installed = false;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  g_signal_stop = 1;
  if (g_wake_fd >= 0) {
    const uint64_t one = 1;
    // The descriptor is never drained: once a stop is signalled it stays readable, so every
    // waiter, now and later, wakes at once.
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd, &one, sizeof one);
  }
  errno = saved;
}

bool install_signals() {
  g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake_fd < 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, &g_old_term) != 0 || ::sigaction(SIGINT, &sa, &g_old_int) != 0)
    return false;
  g_signals_installed = true;
  return true;
}

void restore_signals() {
  if (g_signals_installed) {
    ::sigaction(SIGTERM, &g_old_term, nullptr);
    ::sigaction(SIGINT, &g_old_int, nullptr);
    g_signals_installed = false;
  }
  // The handler is gone, so the descriptor can go too; a stop already seen stays seen.
  if (g_wake_fd >= 0) {
    ::close(g_wake_fd);
    g_wake_fd = -1;
  }
}

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool stop_now(const std::shared_ptr<Runtime>& rt) {
  if (g_signal_stop || g_exited.load()) return true;
  const int64_t task = g_task_id.load();
  if (rt && task != 0) {
    auto asked = rt->store->stop_requested(task);
    if (asked && *asked) return true;
  }
  return false;
}

// How often a waiting idle call looks at the control store for a stop request.
constexpr std::chrono::milliseconds kStopPollInterval{100};

}  // namespace

State& state() {
  static State* s = new State;
  return *s;
}

void terminate(Runtime& rt) {
  (void)rt.store->remove_process(rt.self);
  State& s = state();
  {
    std::lock_guard guard(s.lock);
    s.owned.clear();
    s.default_line = 0;
  }
  g_task_id.store(0);
  restore_signals();
}

}  // namespace jurix::addin

using namespace jurix;
using jurix::addin::State;

extern "C" {

JSTATUS AddInSDKInit(int argc, char** argv) try {
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return JERR_BAD_ARGUMENT;
  const std::string name = addin::base_name(argv[0]);
  if (name.empty() || name == "/") return JERR_BAD_ARGUMENT;
  State& s = addin::state();
  std::lock_guard guard(s.lock);
  if (s.registered) return JERR_ALREADY_INITIALIZED;
  (void)rt->store->prune_dead();
  auto id = rt->store->register_task(name, rt->self);
  if (!id) return id.error().status;
  auto line = rt->store->create_status_line(name, rt->self);
  if (!line) {
    (void)rt->store->unregister_task(*id);
    return line.error().status;
  }
  if (!addin::install_signals()) {
    addin::restore_signals();
    (void)rt->store->delete_status_line(*line);
    (void)rt->store->unregister_task(*id);
    return JERR_NO_MEMORY;
  }
  s.default_line = handles().insert(std::make_shared<addin::StatusLine>(*line));
  s.task_name = name;
  s.registered = true;
  addin::g_task_id.store(*id);
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

void jurix_addin_exit(uint32_t) try {
  auto rt = runtime();
  if (!rt) return;
  State& s = addin::state();
  {
    std::lock_guard guard(s.lock);
    if (!s.registered) return;
    s.owned.clear();
  }
  addin::g_exited.store(true);
  addin::g_task_id.store(0);
  // The rows go now; the handles stay in the table until their owners close them, so jurix_term
  // still reports the ones nobody closed.
  (void)rt->store->remove_process(rt->self);
} catch (...) {
}

uint32_t jurix_addin_idle(uint32_t ms) try {
  using clock = std::chrono::steady_clock;
  if (addin::g_stop_seen.load()) return 1;
  auto rt = runtime();
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (addin::stop_now(rt)) {
      addin::g_stop_seen.store(true);
      return 1;
    }
    const auto now = clock::now();
    if (now >= deadline) return 0;
    const auto wait = std::min<clock::duration>(deadline - now, addin::kStopPollInterval);
    const int wait_ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    const int fd = addin::g_wake_fd;
    if (fd >= 0) {
      struct pollfd p {fd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
} catch (...) {
  return 0;
}

void jurix_log_message(const char* line, uint32_t) try {
  if (line == nullptr) return;
  // The line is format text, in which "%%" stands for one '%' (callers double every '%' of a
  // message for that reason); nothing else in it is a directive.
  const std::string text = charset::to_utf8(line);
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    shown.push_back(text[i]);
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  console_line(shown);
} catch (...) {
}

JHANDLE jurix_status_line_create(const char* task_name) try {
  auto rt = runtime();
  if (!rt || task_name == nullptr) return 0;
  auto row = rt->store->create_status_line(charset::to_utf8(task_name), rt->self);
  if (!row) return 0;
  const JHANDLE h = handles().insert(std::make_shared<addin::StatusLine>(*row));
  if (h == 0) (void)rt->store->delete_status_line(*row);
  return h;
} catch (...) {
  return 0;
}

void jurix_status_line_set_text(JHANDLE line, const char* text) try {
  auto rt = runtime();
  auto sl = handles().get<addin::StatusLine>(line);
  if (!rt || !sl || text == nullptr) return;
  std::string utf8 = charset::to_utf8(text);
  // Listeners set their line about once a second; the store is written only on a change.
  std::lock_guard guard(sl->lock);
  if (utf8 == sl->last_text) return;
  if (rt->store->set_status_text(sl->row, utf8)) sl->last_text = std::move(utf8);
} catch (...) {
}

void jurix_status_line_delete(JHANDLE line) try {
  auto sl = handles().release<addin::StatusLine>(line);
  if (!sl) return;
  {
    State& s = addin::state();
    std::lock_guard guard(s.lock);
    if (s.default_line == line) s.default_line = 0;
  }
  if (auto rt = runtime()) (void)rt->store->delete_status_line(sl->row);
} catch (...) {
}

void jurix_addin_default_status_line(void** reserved, JHANDLE* line) try {
  if (reserved) *reserved = nullptr;
  if (line == nullptr) return;
  State& s = addin::state();
  std::lock_guard guard(s.lock);
  *line = s.default_line;
} catch (...) {
}

JSTATUS jurix_stat_update(const char* facility, const char* name, uint16_t flags, uint16_t kind,
                          const void* value) try {
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  if (facility == nullptr || name == nullptr || value == nullptr || *facility == 0 || *name == 0)
    return JERR_BAD_ARGUMENT;
  control::StatRow stat;
  stat.facility = charset::to_utf8(facility);
  stat.name = charset::to_utf8(name);
  stat.kind = kind;
  switch (kind) {
    case JURIX_STAT_TEXT:
      stat.text = charset::to_utf8(static_cast<const char*>(value));
      break;
    case JURIX_STAT_NUMBER:
      std::memcpy(&stat.number, value, sizeof stat.number);
      break;
    case JURIX_STAT_TIME: {
      const auto* b = static_cast<const uint8_t*>(value);
      uint64_t us = 0;
      for (int i = 7; i >= 0; --i) us = (us << 8) | b[i];
      stat.time_us = static_cast<int64_t>(us);
      break;
    }
    default:
      return JERR_STAT_KIND;
  }
  (void)flags;
  auto r = rt->store->update_stat(stat, rt->self);
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

}  // extern "C"
