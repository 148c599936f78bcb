#include "names/env.hpp"

#include <memory>
#include <mutex>

#include "core/datadir.hpp"
#include "core/settings.hpp"
#include "process/runtime.hpp"

namespace jurix::names::env {
namespace {

// The settings of the data directory in use. Tests switch data directories within a process, so
// the view follows the directory; a changed file is picked up by the settings' own check.
struct View {
  std::mutex lock;
  std::filesystem::path dir;
  std::shared_ptr<settings::Live> live;
};

View& view() {
  static View v;
  return v;
}

std::shared_ptr<settings::Live> live() {
  const std::filesystem::path dir = data_dir();
  View& v = view();
  std::lock_guard guard(v.lock);
  if (!v.live || v.dir != dir) {
    auto opened = settings::Live::open(dir / settings::kFileName, [](const std::string&) {});
    v.dir = dir;
    v.live = opened ? std::shared_ptr<settings::Live>(std::move(*opened)) : nullptr;
  }
  return v.live;
}

}  // namespace

// After JurixInit the platform's state answers; before it (the administrator's tool, the library's
// own tests) $JURIX_DATA and the settings file there do.
std::filesystem::path data_dir() {
  if (auto rt = runtime()) return rt->data_dir;
  return datadir::resolve();
}

std::string setting(std::string_view name) {
  if (auto rt = runtime(); rt && rt->settings) {
    auto data = rt->settings->current();
    const std::string* v = data ? data->find(name) : nullptr;
    return v ? *v : std::string();
  }
  auto l = live();
  if (!l) return {};
  auto data = l->current();
  const std::string* v = data ? data->find(name) : nullptr;
  return v ? *v : std::string();
}

std::string server_name() { return setting(settings::kServerName); }

JSTATUS fault(std::string_view op) {
  if (!operations_allowed()) return JERR_NOT_INITIALIZED;
  if (runtime()) return fault_status(op);
  auto l = live();
  return l ? l->fault(op) : JSTATUS{0};
}

}  // namespace jurix::names::env
