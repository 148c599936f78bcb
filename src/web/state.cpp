#include "web/state.hpp"

namespace tovek::web {

bool SharedState::put(std::type_index t, std::shared_ptr<void> v) {
  for (const auto& [k, _] : entries_)
    if (k == t) return false;
  entries_.emplace_back(t, std::move(v));
  return true;
}

std::shared_ptr<void> SharedState::find(std::type_index t) const {
  for (const auto& [k, v] : entries_)
    if (k == t) return v;
  return nullptr;
}

}  // namespace tovek::web
