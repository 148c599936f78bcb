/*
 * Keeps the process-wide indexer list in function-local statics, so static initialisers elsewhere
 * may register at any time, and hands out copies so that callers iterate without the lock.
 */
#include "store/index_hook.hpp"

#include <mutex>

namespace jurix::store {

namespace {
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<NoteIndexer>>& registry() {
  static std::vector<std::shared_ptr<NoteIndexer>> r;
  return r;
}
}  // namespace

void add_indexer(std::shared_ptr<NoteIndexer> indexer) {
  std::lock_guard lock(registry_lock());
  registry().push_back(std::move(indexer));
}

std::vector<std::shared_ptr<NoteIndexer>> indexers() {
  std::lock_guard lock(registry_lock());
  return registry();
}

}  // namespace jurix::store
