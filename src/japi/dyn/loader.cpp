/*
 * Finds entry points by name in libraries that the process already holds. get_symbol asks
 * load_library for the library, which answers from a process-wide registry and turns to the
 * dynamic linker only on a miss. A shared lock covers the usual lookup and an exclusive one the
 * insertion. Failures are not remembered, so a later call tries again.
 */
#include "japi/dyn/loader.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "jurixlib.h"
#include "log/log.hpp"

namespace tovek::japi::dynamic::loader {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::japi::dynamic::loader";

// `lock` guards `libraries`. std::less<> allows a lookup by string_view without building a string.
struct Registry {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<const Library>, std::less<>> libraries;
};

// A function-local static is built on first use, and the language makes that thread-safe.
Registry& LIBRARIES() {
  static Registry registry;
  return registry;
}

std::string last_dl_error() {
  // dlerror also clears the error it reports, so it is called once and its text copied.
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// The platform library is the one that holds JurixInit in this process; other names must be
// loaded already under their file name "lib" + name + ".so".
Expected<void*, Error> open_loaded(const std::string& name) {
  std::string file;
  if (name == "jurixlib") {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&JurixInit), &info) == 0 || info.dli_fname == nullptr)
      return make_unexpected(Error("cannot find the loaded platform library"));
    file = info.dli_fname;
  } else {
    file = "lib" + name + ".so";
  }
  // RTLD_NOLOAD yields a handle only for a library already in the process. The reference it adds
  // is never given back.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    return make_unexpected(Error(fmt::format("library {} is not loaded: {}", name, last_dl_error())));
  return handle;
}

}  // namespace

Expected<std::shared_ptr<const Library>, Error> load_library(std::string_view name) {
  auto& registry = LIBRARIES();
  {
    std::shared_lock read(registry.lock);
    if (auto it = registry.libraries.find(name); it != registry.libraries.end()) {
      TLOG_DEBUG(LOG_TARGET, "Library {} already loaded.", name);
      return it->second;
    }
  }
  std::unique_lock write(registry.lock);
  // Looked up again because another thread may have added the library between the two locks.
  if (auto it = registry.libraries.find(name); it != registry.libraries.end()) {
    TLOG_DEBUG(LOG_TARGET, "Library {} already loaded.", name);
    return it->second;
  }
  auto handle = open_loaded(std::string(name));
  if (!handle) return make_unexpected(handle.error());
  auto library = std::make_shared<const Library>(Library{std::string(name), *handle});
  registry.libraries.emplace(std::string(name), library);
  TLOG_DEBUG(LOG_TARGET, "Library {} loaded.", name);
  return library;
}

Expected<void*, Error> get_symbol(std::string_view library, std::string_view symbol) {
  // c_str() would end at the NUL, and dlsym would then look up a shorter name.
  if (symbol.find('\0') != std::string_view::npos)
    return make_unexpected(Error("an entry-point name holds a NUL character"));
  auto lib = load_library(library);
  if (!lib) return make_unexpected(lib.error());
  const std::string name(symbol);
  // Drops any older error, so that the message below belongs to this dlsym.
  dlerror();
  void* address = dlsym((*lib)->handle, name.c_str());
  if (address == nullptr)
    return make_unexpected(
        Error(fmt::format("entry point {} not found in {}: {}", name, library, last_dl_error())));
  return address;
}

}  // namespace tovek::japi::dynamic::loader
