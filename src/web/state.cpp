/*
 * Backs the typed templates with one vector of type-erased owners, keyed by type.
 */
#include "web/state.hpp"

#include "web/detail/typed_slots.hpp"

namespace tovek::web {

bool SharedState::put(std::type_index t, std::shared_ptr<void> v) {
  if (find_typed_slot(entries_, t)) return false;
  // Growth may move the entries, but pointers from find() stay valid: they address the objects.
  entries_.emplace_back(t, std::move(v));
  return true;
}

void* SharedState::find(std::type_index t) const {
  const auto* entry = find_typed_slot(entries_, t);
  return entry ? entry->second.get() : nullptr;
}

}  // namespace tovek::web
