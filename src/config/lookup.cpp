#include "config/config.hpp"

namespace tovek::config {

Lookup config_lookup(const Value& mapping, std::string_view path) {
  // Components are split at every ':' with no escaping; an empty component is the empty key. Both
  // errors name the path up to and including the component that failed.
  const Value* current = &mapping;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    const size_t stop = end == std::string_view::npos ? path.size() : end;
    const std::string_view component = path.substr(start, stop - start);
    const std::string_view seen = path.substr(0, stop);
    if (!current->is_mapping())
      return make_unexpected(ConfigError{ConfigError::Kind::PathTraversalError, std::string(seen)});
    current = current->find(component);
    if (current == nullptr)
      return make_unexpected(ConfigError{ConfigError::Kind::MissingEntry, std::string(seen)});
    if (end == std::string_view::npos) return current;
    start = end + 1;
  }
}

Lookup config_get(const ConfigStore& store, std::string_view path) {
  // Only a missing entry falls back: a user's null, a value of the wrong kind or a scalar where a
  // section was expected is what the user wrote, and the defaults must not paper over it.
  Lookup user = config_lookup(store.user(), path);
  if (user || user.error().kind != ConfigError::Kind::MissingEntry) return user;
  return config_lookup(store.defaults(), path);
}

std::optional<int64_t> get_int(const ConfigStore& store, std::string_view path) {
  auto v = config_get(store, path);
  if (!v || (*v)->as_int() == nullptr) return std::nullopt;
  return *(*v)->as_int();
}

std::optional<bool> get_bool(const ConfigStore& store, std::string_view path) {
  auto v = config_get(store, path);
  if (!v || (*v)->as_bool() == nullptr) return std::nullopt;
  return *(*v)->as_bool();
}

std::optional<std::string> get_string(const ConfigStore& store, std::string_view path) {
  auto v = config_get(store, path);
  if (!v || (*v)->as_string() == nullptr) return std::nullopt;
  return *(*v)->as_string();
}

}  // namespace tovek::config
