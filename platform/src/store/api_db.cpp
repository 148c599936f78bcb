// C entry points of the group "Databases": open, close, create, delete, paths, information,
// originator IDs and ACLs.

#include <cstring>
#include <vector>

#include "core/memory.hpp"
#include "core/status.hpp"
#include "process/runtime.hpp"
#include "store/acl_block.hpp"
#include "store/api_util.hpp"
#include "store/codes.hpp"
#include "store/env.hpp"
#include "store/jdb.hpp"
#include "store/objects.hpp"
#include "store/paths.hpp"

namespace jurix::store {
namespace {

// Registers the texts of the store's status codes and implements the C calls on databases. A
// database handle holds either an open file or the info of a server, and calls that need the file
// ask api::file_of for it. Database information and ACLs are edited outside the database: a read
// call fills a buffer or memory block, a modify call changes only that, and a set or store call
// writes it back. Calls that return a status turn C++ exceptions into JERR_NO_MEMORY, so that none
// crosses the C boundary.
const StatusRegistrar kStoreStatuses(
    "store",
    {
        {JERR_ITEM_NOT_FOUND, "Item not found"},
        {JERR_INVALID_NOTE, "Invalid or deleted note"},
        {kDbNotFound, "Database file does not exist"},
        {kDbExists, "A file of that name already exists"},
        {kDbNotJdb, "The file is not a database"},
        {kDbIo, "The database file could not be read or written"},
        {kBadPath, "Invalid database path"},
        {kServerUnknown, "Server not found in the directory"},
        {kServerHandle, "The handle stands for a server, not a database"},
        {kRemoteDb, "Databases of other servers are not available"},
        {kDbInUse, "The database is open"},
        {kNoDatabase, "The note belongs to no database"},
        {kUnidExists, "A note with that UNID already exists in the database"},
        {kSealKey, "The sealing key is missing or unusable"},
        {kDecrypt, "A sealed item could not be decrypted"},
        {kItemType, "The item value does not fit its type"},
        {kNoSuchView, "The database has no view of that name"},
        {kNotFormula, "The handle holds no compiled formula"},
        {kFormulaSyntax, "Formula error: syntax"},
        {kFormulaFunction, "Formula error: unknown @function"},
        {kFormulaUnterminated, "Formula error: unterminated text constant"},
        {kFormulaTooLarge, "Formula error: too long or nested too deeply"},
        {kNotAcl, "The handle holds no access control list"},
        {kAclNoEntry, "The access control list has no such entry"},
        {kAclLevel, "Access level out of range"},
        {kNoServerDoc, "This server has no Server document"},
        {kNoNetAddress, "The Server document has no network address"},
        {kProfileExists, "The profile note already exists"},
        {kAclDuplicate, "The access control list already has an entry of that name"},
    });

// The information buffer: NUL-terminated JMBCS, its fields separated by line feeds.
constexpr int kInfoFields = 3;  // title, categories, template name

// Splits at the first two line feeds; the third field takes all that is left. Fields the text does
// not reach stay empty, so "A\nB" gives "A", "B" and "". strnlen keeps the read inside the buffer
// even when it has no NUL.
std::vector<std::string> unpack_info(const char* info) {
  std::string text = charset::to_utf8(std::string_view(info, strnlen(info, JURIX_DBINFO_SIZE)));
  std::vector<std::string> fields(kInfoFields);
  size_t start = 0;
  for (int f = 0; f < kInfoFields; ++f) {
    size_t end = f + 1 < kInfoFields ? text.find('\n', start) : std::string::npos;
    if (start <= text.size()) fields[f] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// Trailing separators are dropped, so empty fields at the end take no room: "A", "", "" becomes
// "A", while "", "", "T" keeps both line feeds. unpack_info gives the dropped fields back as empty
// ones.
std::string join_info(const std::vector<std::string>& fields) {
  std::string text = fields[0] + "\n" + fields[1] + "\n" + fields[2];
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Packs the fields into the buffer. When they do not fit, the field `cut_field` gives way first
// (cut at a character boundary), then the others from the last.
void pack_info(std::vector<std::string> fields, char* info, int cut_field) {
  // One byte is held back for the terminating NUL.
  const size_t budget = JURIX_DBINFO_SIZE - 1;
  std::string text = join_info(fields);
  // Each pass shortens one field. If that is not enough the field ends up empty and the next pass
  // picks another: 10 bytes over with a 4-byte title as the cut field empties the title, then
  // takes the other 6 from the last field that has text.
  while (text.size() > budget) {
    const size_t excess = text.size() - budget;
    int f = cut_field;
    // The walk stops at field 0 without testing it: when the others are empty, the excess can only
    // be in the title.
    if (fields[f].empty())
      for (f = kInfoFields - 1; f > 0 && fields[f].empty(); --f) {
      }
    auto& field = fields[f];
    // The comparison keeps the unsigned subtraction from wrapping: a field of 4 bytes with an
    // excess of 10 is cut to 0.
    field.resize(api::cut_at_boundary(field, field.size() > excess ? field.size() - excess : 0));
    text = join_info(fields);
  }
  // Converted before the buffer is touched, so that an exception here leaves the caller's old
  // content in place.
  std::string j = charset::to_jmbcs(text);
  // Clearing the whole buffer supplies the NUL and leaves no remains of a longer earlier text. The
  // caller's buffer must therefore really have JURIX_DBINFO_SIZE bytes.
  std::memset(info, 0, JURIX_DBINFO_SIZE);
  std::memcpy(info, j.data(), j.size());
}

// The file system is asked first, so that links and different spellings of one file match. When it
// says no or cannot tell, for instance because a file is missing, the normalized path texts
// decide: "a/./b" equals "a/b".
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// True when a handle of this process still uses the file: deleting it then would pull the
// database from under that handle.
bool in_use(const std::filesystem::path& file) {
  // A handle that stands for a server has no file and is passed over.
  for (auto& [h, obj] : handles().live(JURIX_KIND_DATABASE)) {
    auto db = std::static_pointer_cast<DatabaseObject>(obj);
    if (db->file && same_file(db->file->path(), file)) return true;
  }
  // Notes are searched too because each holds its file itself: a note can still use the database
  // after the database handle was closed.
  for (auto& [h, obj] : handles().live(JURIX_KIND_NOTE)) {
    auto note = std::static_pointer_cast<NoteObject>(obj);
    // jurix_note_info_set can move a note to another file, so the pointer is read under the note's
    // lock.
    std::lock_guard lock(note->lock);
    if (note->file && same_file(note->file->path(), file)) return true;
  }
  return false;
}

// When the table gives no handle, *db is not written; both callers have set it to 0 before.
JSTATUS new_handle(std::shared_ptr<DatabaseObject> obj, JHANDLE* db) {
  JHANDLE h = handles().insert(std::move(obj));
  if (h == 0) return JERR_NO_MEMORY;
  *db = h;
  return 0;
}

}  // namespace
}  // namespace jurix::store

using namespace jurix;
using namespace jurix::store;

extern "C" {

JSTATUS jurix_db_open(const char* path, JHANDLE* db) try {
  JURIX_FAULT_POINT();
  if (!path || !db) return JERR_BAD_ARGUMENT;
  *db = 0;
  Env env = current_env();
  auto loc = resolve(env, charset::arg_to_utf8(path));
  if (!loc) return loc.error().status;
  auto obj = std::make_shared<DatabaseObject>();
  obj->canonical = loc->canonical;
  // Just one of server and file gets set. jurix_db_path and JDBDbGetTcpHostName tell the two kinds
  // of handle apart by that.
  if (loc->server) {
    obj->server = std::move(loc->server);
  } else {
    auto file = DbFile::open(loc->file);
    if (!file) return file.error().status;
    obj->file = std::move(*file);
  }
  return new_handle(std::move(obj), db);
} catch (...) {
  return JERR_NO_MEMORY;
}

void jurix_db_close(JHANDLE db) { handles().release<DatabaseObject>(db); }

// Like jurix_db_close, but tells the caller when the handle names no database. The two numbers are
// ignored.
JSTATUS jurix_db_close_ext(JHANDLE db, uint32_t, uint32_t) try {
  JURIX_FAULT_POINT();
  return handles().release<DatabaseObject>(db) ? JSTATUS{0} : JSTATUS{JERR_BAD_HANDLE};
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_db_create_from_template(const char* template_path, const char* path, uint16_t, uint16_t,
                                      uint32_t, JHANDLE* db) try {
  JURIX_FAULT_POINT();
  if (!template_path || !path || !db) return JERR_BAD_ARGUMENT;
  *db = 0;
  Env env = current_env();
  auto source_file = resolve_file(env, charset::arg_to_utf8(template_path));
  if (!source_file) return source_file.error().status;
  auto target = resolve(env, charset::arg_to_utf8(path));
  if (!target) return target.error().status;
  // Refused before anything is opened or made, since a server name gives no file to create.
  if (target->server) return kServerHandle;
  // The template is opened before the target is created, so an unusable template leaves no new
  // file behind.
  auto source = DbFile::open(*source_file);
  if (!source) return source.error().status;
  auto made = DbFile::create_from(**source, target->file);
  if (!made) return made.error().status;
  auto obj = std::make_shared<DatabaseObject>();
  obj->canonical = target->canonical;
  obj->file = std::move(*made);
  return new_handle(std::move(obj), db);
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_db_delete(const char* path) try {
  JURIX_FAULT_POINT();
  if (!path) return JERR_BAD_ARGUMENT;
  auto file = resolve_file(current_env(), charset::arg_to_utf8(path));
  if (!file) return file.error().status;
  if (in_use(*file)) return kDbInUse;
  // Only a database of this library is deleted, never some other file a path happens to name.
  {
    // The inner block ends the probe before remove_files runs, so this call no longer holds the
    // database open when its files go.
    auto probe = DbFile::open(*file);
    if (!probe) return probe.error().status;
  }
  auto r = DbFile::remove_files(*file);
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_db_path(JHANDLE db, char* canonical, char* expanded) try {
  JURIX_FAULT_POINT();
  auto obj = handles().get<DatabaseObject>(db);
  if (!obj) return JERR_BAD_HANDLE;
  // A server handle has no file path, so its canonical name serves for both outputs.
  std::string full = obj->file ? obj->file->path().string() : obj->canonical;
  constexpr size_t kPathBuffer = 256;
  // Both lengths are checked before either buffer is written, so a failure never leaves just one
  // of them filled. With the NUL, 255 bytes still fit and 256 do not.
  if (obj->canonical.size() >= kPathBuffer || full.size() >= kPathBuffer) return JERR_BUFFER_TOO_SMALL;
  (void)api::put_text(obj->canonical, canonical, kPathBuffer);
  (void)api::put_text(full, expanded, kPathBuffer);
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

// Works on the text of the path alone: no handle is made and no directory is asked. The server
// buffer must hold 256 bytes; the other two buffers are ignored and stay as they were.
JSTATUS jurix_path_server(const char* path, char*, char* server, char*) try {
  JURIX_FAULT_POINT();
  if (!path || !server) return JERR_BAD_ARGUMENT;
  std::string text = charset::arg_to_utf8(path);
  return api::put_text(server_part(text), server, 256);
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS JDBDbGetTcpHostName(JHANDLE db, char* a, uint16_t alen, char* b, uint16_t blen, char* host,
                            uint16_t hostlen) try {
  JURIX_FAULT_POINT();
  auto obj = handles().get<DatabaseObject>(db);
  if (!obj) return JERR_BAD_HANDLE;
  ServerInfo info;
  // A server handle answers from the info stored when it was opened, without a new lookup.
  if (obj->server) {
    info = *obj->server;
  } else {
    // A database of this server: this server's own document answers.
    Env env = current_env();
    if (env.server_name.empty()) return JERR_NO_SERVER_NAME;
    auto found = find_server(env, env.server_name);
    // Here the caller named no server, so an unknown one means that this server's own document is
    // missing, and the status says that instead.
    if (!found) return found.error().status == kServerUnknown ? kNoServerDoc : found.error().status;
    info = std::move(*found);
  }
  if (info.net_address.empty()) return kNoNetAddress;
  // All sizes are checked before the first write, so a short buffer leaves the others untouched.
  // An output passed as null is left out of the check. 5 is the length of "TCPIP", so blen must be
  // at least 6 to leave room for the NUL.
  if ((a && info.canonical.size() >= alen) || (b && 5 >= blen) || (host && info.net_address.size() >= hostlen))
    return JERR_BUFFER_TOO_SMALL;
  (void)api::put_text(info.canonical, a, alen);
  (void)api::put_text("TCPIP", b, blen);
  (void)api::put_text(info.net_address, host, hostlen);
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_db_info_get(JHANDLE db, char* info) try {
  JURIX_FAULT_POINT();
  if (!info) return JERR_BAD_ARGUMENT;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  auto i = (*file)->info();
  if (!i) return i.error().status;
  // The 0 makes the title give way first when the stored texts exceed the buffer.
  pack_info({i->title, i->categories, i->template_name}, info, 0);
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

// Changes the caller's buffer only; the database sees the change when jurix_db_info_set gets that
// buffer. The buffer is read before it is rewritten, so it must already hold valid information.
// With no status to return, bad arguments and exceptions leave it as it was.
void jurix_db_info_modify(char* info, uint16_t field, const char* value) try {
  if (!info || field >= kInfoFields) return;
  auto fields = unpack_info(info);
  std::string v = charset::arg_to_utf8(value);
  // A line feed would split the field in two.
  for (auto& c : v)
    if (c == '\n' || c == '\r') c = ' ';
  fields[field] = std::move(v);
  // The field just set is the one to be cut first, so an overlong new value does not shorten the
  // other two while it has text left to give.
  pack_info(std::move(fields), info, field);
} catch (...) {
}

JSTATUS jurix_db_info_set(JHANDLE db, const char* info) try {
  JURIX_FAULT_POINT();
  if (!info) return JERR_BAD_ARGUMENT;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  // Starts from the stored information and replaces the three texts, so whatever else it carries
  // is written back as read. A field missing in the buffer clears the stored one: "A" alone sets
  // the title and empties categories and template name.
  auto current = (*file)->info();
  if (!current) return current.error().status;
  auto fields = unpack_info(info);
  current->title = fields[0];
  current->categories = fields[1];
  current->template_name = fields[2];
  auto r = (*file)->set_info(*current);
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

// The handle is only checked for having a file. The ID is made from the current time and is not
// recorded in the database; it takes effect when the caller gives it to a note.
JSTATUS jurix_db_new_oid(JHANDLE db, JOID* oid) try {
  JURIX_FAULT_POINT();
  if (!oid) return JERR_BAD_ARGUMENT;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  *oid = Oid::fresh(now_micros()).raw;
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_acl_read(JHANDLE db, JHANDLE* acl) try {
  JURIX_FAULT_POINT();
  if (!acl) return JERR_BAD_ARGUMENT;
  *acl = 0;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  auto entries = (*file)->acl();
  if (!entries) return entries.error().status;
  auto block = encode_acl(*entries);
  if (!block) return block.error().status;
  // The caller gets a block of its own, so later edits to it do not reach the database by
  // themselves.
  auto h = mem::allocate_copy(*block);
  if (!h) return h.error().status;
  *acl = *h;
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_acl_update_entry(JHANDLE acl, const char* name, uint16_t what, const char* new_name,
                               uint16_t level, const void*, uint16_t flags) try {
  JURIX_FAULT_POINT();
  auto block = mem::block(acl);
  if (!block) return JERR_BAD_HANDLE;
  // Both names are converted first because the block holds UTF-8. The unnamed pointer argument is
  // ignored.
  auto r = update_acl(block->data.get(), block->size, charset::arg_to_utf8(name), what,
                      charset::arg_to_utf8(new_name), level, flags);
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_acl_store(JHANDLE db, JHANDLE acl, uint32_t, uint32_t) try {
  JURIX_FAULT_POINT();
  auto block = mem::block(acl);
  if (!block) return JERR_BAD_HANDLE;
  // The block is decoded in full before the database is looked up, so a block that is no ACL is
  // refused without touching any stored entry.
  auto entries = decode_acl(std::string_view(reinterpret_cast<const char*>(block->data.get()), block->size));
  if (!entries) return entries.error().status;
  // A list without the default entry is refused, so that the stored ACL cannot lose it. The name
  // is compared without regard to ASCII case.
  bool has_default = false;
  for (const auto& e : *entries) has_default |= charset::ascii_iequal(e.name, kDefaultAclEntry);
  if (!has_default) return kAclNoEntry;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  auto r = (*file)->set_acl(*entries);
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

}  // extern "C"
