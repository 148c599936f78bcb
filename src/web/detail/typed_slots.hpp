#pragma once
// The lookup of a list of (type, object) slots by type, shared by an application's shared state
// and a request's locals: every request asks both for several objects.

#include <typeindex>

namespace tovek::web {

// The slot of type `t` in `slots` (pairs whose first is a std::type_index), or null. By the
// address of the type's name first, the usual case, which costs no name comparison for the slots
// before it; then by the name's text (a type whose type_info another library holds a copy of).
template <class Slots>
auto find_typed_slot(Slots& slots, std::type_index t) -> decltype(&*slots.begin()) {
  for (auto& slot : slots)
    if (slot.first.name() == t.name()) return &slot;
  for (auto& slot : slots)
    if (slot.first == t) return &slot;
  return nullptr;
}

}  // namespace tovek::web
