#pragma once
// One database file (.jdb or .jtp): an SQLite database of notes and their typed items, the
// database's information (title, identity, template flag) and its ACL.
//
//   dbinfo (key, value)                       format, identity (16 bytes), title, categories,
//                                             template (0/1), template_name
//   notes  (id, unid, oid, class, created,    one row per note; deleted notes stay as stubs, so
//           modified, deleted, form,          an ID or UNID is never given to another note
//           profile_name, profile_user)
//   items  (note_id, ordinal, name, type,     the items of a note in order; a sealed value is
//           flags, sealed, value)             stored encrypted (seal.hpp)
//   acl    (ordinal, name, level, flags)      the access control list
//
// Views are notes of the class kClassView: $TITLE holds the view's names, $Formula its selection
// formula; so a template copy takes them along like any other design note.
//
// A DbFile is one SQLite connection. Every method takes the file's own lock for its duration and
// never calls out while holding it, so callers may use the file from several threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "store/index_hook.hpp"
#include "store/note.hpp"
#include "store/seal.hpp"

namespace jurix::store {

inline constexpr const char* kDefaultAclEntry = "-Default-";

// Access levels of ACL entries.
enum AclLevel : uint16_t {
  kNoAccess = 0,
  kDepositor = 1,
  kReader = 2,
  kAuthor = 3,
  kEditor = 4,
  kDesigner = 5,
  kManager = 6,
};

struct AclEntry {
  std::string name;  // UTF-8; "-Default-" is the entry for everybody not named
  uint16_t level = kNoAccess;
  uint16_t flags = 0;
};

struct DbInfo {
  std::string title;
  std::string categories;
  std::string template_name;  // the design name a template offers
  std::string identity;       // 16 bytes, fresh for every database (copies included)
  bool is_template = false;
};

// Where the sealing key comes from when a note with sealed values is saved.
using KeySource = std::function<Result<std::shared_ptr<const SealKey>>()>;

class DbFile {
 public:
  static Result<std::shared_ptr<DbFile>> open(const std::filesystem::path& file);
  // A new, empty database; fails with kDbExists when the path exists. `info.identity` is made.
  static Result<std::shared_ptr<DbFile>> create(const std::filesystem::path& file, DbInfo info,
                                                const std::vector<AclEntry>& acl);
  // A new database holding a copy of every note of `source` (design included) with fresh UNIDs,
  // its ACL and its title, under a fresh identity; not a template itself.
  static Result<std::shared_ptr<DbFile>> create_from(DbFile& source, const std::filesystem::path& file);
  // Removes the file and its -wal and -shm companions.
  static Result<void> remove_files(const std::filesystem::path& file);

  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;
  ~DbFile();

  const std::filesystem::path& path() const { return path_; }

  Result<DbInfo> info();
  Result<void> set_info(const DbInfo& info);

  Result<std::vector<AclEntry>> acl();
  Result<void> set_acl(const std::vector<AclEntry>& entries);

  // The note; JERR_INVALID_NOTE when there is none of that ID or it was deleted.
  Result<Note> load(uint32_t id);
  // Writes the note: a note with ID 0 is added (it gets an ID, and a fresh OID when its UNID is
  // zero), another one replaced; either way its sequence is raised and its modified time set.
  // kUnidExists when another note has its UNID; JERR_INVALID_NOTE when the note to replace is gone.
  Result<void> save(Note& note, const KeySource& key);
  // Marks the note deleted and drops its items.
  Result<void> remove(uint32_t id);

  // The ID of the profile note of that name and user (names ignore ASCII case), if any.
  Result<std::optional<uint32_t>> find_profile(std::string_view name, std::string_view user);

  // Up to `limit` live notes after the ID `after`, in ID order, whose class is in `class_mask`;
  // profile notes are not among them.
  Result<std::vector<Note>> candidates(uint32_t after, uint16_t class_mask, size_t limit);
  // The IDs of the live notes whose Form is `form` (ASCII case ignored), from the form index.
  Result<std::vector<uint32_t>> ids_with_form(std::string_view form);
  // The selection formula of the view with that name, if the database has one.
  Result<std::optional<std::string>> view_formula(std::string_view name);
  // Every note, deleted stubs included (with no items), in ID order; for dumps and copies.
  Result<std::vector<Note>> all_notes(bool with_deleted);

 private:
  DbFile(std::filesystem::path path, std::unique_ptr<sql::Connection> conn);
  Result<void> prepare_indexers();
  Result<void> insert_copies(std::vector<Note>& notes);

  std::filesystem::path path_;
  std::mutex lock_;
  std::unique_ptr<sql::Connection> conn_;
  std::vector<std::shared_ptr<NoteIndexer>> indexers_;
};

// For indexers filling their tables: calls fn for every live note of the connection's database.
Result<void> for_each_note(sql::Connection& conn, const std::function<Result<void>(const Note&)>& fn);

}  // namespace jurix::store
