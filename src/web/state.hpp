#pragma once
// Typed shared state of an application: at most one object per type, placed while the application
// is built or started (manage) and read by every request afterwards without a lock (the map no
// longer changes once the server runs; the objects bring their own locks).

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace tovek::web {

class SharedState {
 public:
  // Places `value` as the object of type T; false (and nothing changes) when one is there already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The object of type T, or null. It lives as long as this state: the application's, which
  // outlives every request. No shared owner is taken here on purpose: every request asks for a few
  // of these objects from every worker, and counting owners on one control block from several
  // cores at once makes its cache line travel between them on each request.
  template <class T>
  T* get() const {
    return static_cast<T*>(find(std::type_index(typeid(T))));
  }

 private:
  bool put(std::type_index t, std::shared_ptr<void> v);
  void* find(std::type_index t) const;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

}  // namespace tovek::web
