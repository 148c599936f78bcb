#pragma once
// The objects behind the store's handles.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/handles.hpp"
#include "store/jdb.hpp"
#include "store/paths.hpp"

namespace jurix::store {

// An open database, or a server handle ("NAME!!"), which stands for a server and has no file.
struct DatabaseObject : HandleObject {
  static constexpr int kKind = JURIX_KIND_DATABASE;
  std::shared_ptr<DbFile> file;      // null for a server handle
  std::optional<ServerInfo> server;  // set for a server handle
  std::string canonical;             // UTF-8, as jurix_db_path's first text
};

// An open note: a copy of the note in memory that jurix_note_update writes back. It keeps its
// file alive, so it stays usable after its database handle was closed.
struct NoteObject : HandleObject {
  static constexpr int kKind = JURIX_KIND_NOTE;
  static constexpr int kFields = 5;
  std::mutex lock;
  std::shared_ptr<DbFile> file;  // null for a copy not yet given a database
  JHANDLE db = 0;
  Note note;
  // A jurix_note_info_set that could not be done, per field: the next update answers it instead of
  // saving the note under an identity it was not meant to have.
  std::array<JSTATUS, kFields> refused{};
};

struct IdTableObject : HandleObject {
  static constexpr int kKind = JURIX_KIND_IDTABLE;
  std::mutex lock;
  std::set<JNOTEID> ids;
};

}  // namespace jurix::store
