/*
 * Finds a mapping entry by linear scan: only string keys match, the first duplicate wins, and a
 * non-mapping gives null.
 */
#include "config/config.hpp"

namespace tovek::config {

const Value* Value::find(std::string_view key) const {
  const Mapping* entries = as_mapping();
  if (entries == nullptr) return nullptr;
  for (const auto& [k, v] : *entries) {
    const std::string* name = k.as_string();
    if (name != nullptr && *name == key) return &v;
  }
  return nullptr;
}

}  // namespace tovek::config
