#include "web/state.hpp"

namespace tovek::web {

bool SharedState::put(std::type_index t, std::shared_ptr<void> v) {
  for (const auto& [k, _] : entries_)
    if (k == t) return false;
  entries_.emplace_back(t, std::move(v));
  return true;
}

std::shared_ptr<void> SharedState::find(std::type_index t) const {
  // Every request asks for several objects: the entry whose type is the very same object is
  // found by address first, without the name comparison that each other entry would cost.
  for (const auto& [k, v] : entries_)
    if (k.name() == t.name()) return v;
  for (const auto& [k, v] : entries_)
    if (k == t) return v;
  return nullptr;
}

}  // namespace tovek::web
