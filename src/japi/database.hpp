#pragma once
// Platform databases, notes, items, formulas, searches and ID tables, and the owners of their
// handles. Every handle has exactly one owner whose destructor releases it once; an explicit close
// takes the handle out first, so the destructor then has nothing left to do.
//
// Texts towards the platform are translated in one of two ways, and which one matters: paths, view
// names, titles, ACL names and the names given to get_text/set_text/set_number are NUL-terminated
// (string_to_jmbcs); item, profile and user names, formulas and text values get a buffer of their
// own and the platform is told their length.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "japi/handle.hpp"
#include "japi/japi.hpp"

namespace tovek::japi::database {

inline constexpr std::string_view LOG_TARGET = "tovek::japi::database";

// An owned platform memory handle: unlocked (when locked) and then freed (when owned), once.
class PlatformMemory {
 public:
  PlatformMemory() = default;
  PlatformMemory(uint32_t handle, bool owned, void* locked = nullptr)
      : locked_(locked), handle_(handle), owned_(owned) {}
  PlatformMemory(PlatformMemory&& other) noexcept
      : locked_(std::exchange(other.locked_, nullptr)),
        handle_(std::exchange(other.handle_, 0)),
        owned_(std::exchange(other.owned_, false)) {}
  PlatformMemory& operator=(PlatformMemory&& other) noexcept;
  PlatformMemory(const PlatformMemory&) = delete;
  PlatformMemory& operator=(const PlatformMemory&) = delete;
  ~PlatformMemory() { release(); }

  uint32_t handle() const { return handle_; }
  void* locked() const { return locked_; }
  bool owned() const { return owned_; }

  // jurix_mem_lock unless already locked; null when the platform refuses.
  void* lock();
  // Unlock, then free; afterwards the value holds nothing, so a second release does nothing.
  void release();

 private:
  void* locked_ = nullptr;
  uint32_t handle_ = 0;
  bool owned_ = false;
};

// The release run when a PlatformMemory is dropped; also callable early.
inline void release_platform_memory(PlatformMemory& memory) { memory.release(); }

// An open platform database. Dropping it closes the handle with jurix_db_close.
class Database {
 public:
  Database(uint32_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  uint32_t handle() const { return handle_.get(); }
  const std::string& path() const { return path_; }
  // The handle, leaving 0 behind: whoever takes it closes it.
  uint32_t take_handle() { return handle_.take(); }
  // Database(5, "names")
  std::string debug() const;

 private:
  static void close(uint32_t handle) noexcept;
  Handle<uint32_t, &Database::close> handle_;
  std::string path_;
};

// An open note of a database; closed (jurix_note_close) when dropped or close()d.
// It keeps only its own handle: a Database may be moved while its notes are open, and no note can
// be left pointing at the moved-from one.
class Note {
 public:
  explicit Note(uint32_t handle) : handle_(handle) {}

  uint32_t handle() const { return handle_.get(); }
  void close() { handle_.reset(); }

 private:
  static void release(uint32_t handle) noexcept;
  Handle<uint32_t, &Note::release> handle_;
};

// The note IDs a search found; freed (jurix_idtable_free) when dropped or free()d.
// Like a Note, it keeps only its own handle.
class IdTable {
 public:
  explicit IdTable(uint32_t handle) : handle_(handle) {}

  uint32_t handle() const { return handle_.get(); }
  void free() { handle_.reset(); }

 private:
  static void release(uint32_t handle) noexcept;
  Handle<uint32_t, &IdTable::release> handle_;
};

// A cursor over an IdTable, in the table's own order. The table must outlive the cursor.
class IdTableIter {
 public:
  explicit IdTableIter(const IdTable& table) : table_(table.handle()) {}
  // The next note ID, or none once the platform has no further one. Asking again after the end
  // asks the platform again with the last ID handed out.
  std::optional<uint32_t> next();

 private:
  std::optional<uint32_t> last_;
  uint32_t table_;
  uint32_t first_ = 1;
};

JResult<Database> open_database(std::string_view path);
JResult<Database> create_database_from_template(std::string_view template_path,
                                                std::string_view path, uint16_t a, uint16_t b,
                                                uint32_t flags);
// The open handle as a Database named by the path that the platform reports. On failure the
// handle stays open and belongs to the caller.
JResult<Database> database_from_handle(uint32_t handle);
struct TcpHostNames {
  std::string first, second, third;
};
JResult<TcpHostNames> tcp_host_name(const Database& db);
JResult<std::string> database_server(const Database& db);
// Closes with jurix_db_close_ext; a failure is logged at WARN and the handle is not closed again.
void close_database(Database db);
JResult<void> delete_database(Database db);
JResult<void> set_database_title(const Database& db, std::string_view title);
JResult<void> store_acl(const Database& db, PlatformMemory acl);
JResult<void> update_acl_entry(const PlatformMemory& acl, std::optional<std::string_view> name,
                               uint16_t a, std::optional<std::string_view> new_name, uint16_t b,
                               const void* pointer, uint16_t c);

JResult<PlatformMemory> compile_formula(std::string_view formula);
// Searches with a compiled formula (released on every path); the IdTable holds the matches.
JResult<IdTable> search_database(const Database& db, PlatformMemory formula,
                                 std::optional<std::string_view> view, uint16_t a, uint16_t b,
                                 void* p1 = nullptr, void* p2 = nullptr);

JResult<Note> open_note(const Database& db, uint32_t note_id, uint16_t flags = 0);
JResult<Note> open_profile_note(const Database& db, std::string_view profile,
                                std::optional<std::string_view> user);
// Copies `source` into `target` as a new note with a fresh originator ID, saved.
JResult<Note> create_note(const Note& source, const Database& target);

// The item's text read into `buffer` (empty when the item is absent or empty).
JResult<std::string> get_text_item(const Note& note, std::string_view name, std::span<char> buffer);
JResult<void> delete_item(const Note& note, std::string_view name);
JResult<void> append_time_item(const Note& note, std::string_view name, uint16_t flags,
                               const uint8_t (&time)[8]);
JResult<void> set_text_item(const Note& note, std::string_view name, std::string_view value,
                            uint8_t flag);
inline JResult<void> set_text_item_utflagged(const Note& note, std::string_view name,
                                             std::string_view value) {
  return set_text_item(note, name, value, 0);
}
JResult<void> set_number_item(const Note& note, std::string_view name, double value);
// Replaces the item by a text list of `values` (summary flag); at least one value.
JResult<void> set_text_list_item(const Note& note, std::string_view name, const std::vector<std::string>& values);

// The formula text constant holding exactly `text`: a quoted constant with '"' and '\' escaped.
// Text that holds control characters (which no host, token or name has) gives none, so that what
// a caller inserts can never change what its formula selects.
std::optional<std::string> formula_text_constant(std::string_view text);

}  // namespace tovek::japi::database
