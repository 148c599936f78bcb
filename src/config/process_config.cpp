#include <filesystem>

#include "config/config.hpp"
#include "japi/japi.hpp"

namespace tovek::config {

Expected<ConfigStore, Error> read_config_file(std::string_view name) {
  auto dir = japi::data_directory();
  if (!dir) return make_unexpected(dir.error().boxed());
  // An empty answer (the platform not initialised) would make the name relative to the working
  // directory, and some other file there would be read as the configuration.
  if (dir->empty()) return make_unexpected(Error("The platform gave no data directory."));
  return load_config_file((std::filesystem::path(*dir) / std::string(name)).string());
}

const Expected<ConfigStore, Error>& CONFIG() {
  // A function-local static: concurrent first callers wait for the one load, and every later call
  // sees the same store (or the same error) without a lock.
  static const Expected<ConfigStore, Error> store = read_config_file("tovek-config.yml");
  return store;
}

const ConfigStore& config() {
  const auto& loaded = CONFIG();
  if (!loaded) japi::fatal("Error parsing tovek-config.yml. " + loaded.error().report());
  return *loaded;
}

std::optional<int64_t> get_int(std::string_view path) { return get_int(config(), path); }
std::optional<bool> get_bool(std::string_view path) { return get_bool(config(), path); }
std::optional<std::string> get_string(std::string_view path) { return get_string(config(), path); }

}  // namespace tovek::config
