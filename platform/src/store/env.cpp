/*
 * Answers which data directory and server name apply at the moment of the call. The running
 * platform state is used when there is one; otherwise the directory is resolved afresh and its
 * settings are opened once and cached.
 */
#include "store/env.hpp"

#include <memory>
#include <mutex>

#include "core/datadir.hpp"
#include "core/settings.hpp"
#include "process/runtime.hpp"

namespace jurix::store {

namespace {

// The settings of a data directory used without JurixInit, kept while that directory is in use.
struct FallbackSettings {
  std::mutex lock;
  std::filesystem::path dir;
  std::shared_ptr<settings::Live> live;
};

std::string fallback_server_name(const std::filesystem::path& dir) {
  static FallbackSettings f;
  std::shared_ptr<settings::Live> live;
  {
    std::lock_guard guard(f.lock);
    // A failed open leaves `live` null, so the next call tries again and finds a settings file
    // made meanwhile.
    if (!f.live || f.dir != dir) {
      auto opened = settings::Live::open(dir / settings::kFileName, [](const std::string&) {});
      f.dir = dir;
      f.live = opened ? std::shared_ptr<settings::Live>(std::move(*opened)) : nullptr;
    }
    // The copied pointer keeps these settings alive after the lock is released, even if another
    // thread switches directories.
    live = f.live;
  }
  if (!live) return {};
  auto data = live->current();
  const std::string* name = data ? data->find(settings::kServerName) : nullptr;
  return name ? *name : std::string();
}

}  // namespace

Env current_env() {
  if (auto rt = runtime()) {
    Env env{rt->data_dir, {}};
    auto data = rt->settings ? rt->settings->current() : nullptr;
    if (const std::string* name = data ? data->find(settings::kServerName) : nullptr) env.server_name = *name;
    return env;
  }
  Env env{datadir::resolve(), {}};
  env.server_name = fallback_server_name(env.data_dir);
  return env;
}

}  // namespace jurix::store
