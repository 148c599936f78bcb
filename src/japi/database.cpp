/*
 * Wraps the platform's C calls on databases, notes, items, formulas and searches so that each
 * returns either a value or a JurixError. A call translates its texts first, passes them to the
 * platform, and only on success puts the returned handle into an owner such as Database, Note or
 * IdTable. A search takes a compiled formula from compile_formula, fills an ID table through a
 * callback, and the table is then walked with IdTableIter. Closing, freeing and unlocking sit in
 * the owners, so an early return on an error needs no cleanup of its own for anything already
 * owned.
 */
#include "japi/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "jurixlib.h"
#include "log/log.hpp"
#include "util/text.hpp"

namespace tovek::japi::database {
namespace {

// A text translated into a buffer of its own: n + 200 zero-filled bytes, of which the first
// `length` hold the translation. No NUL is promised; the platform is given the length.
struct OwnText {
  std::string buffer;
  // Counts translated bytes, not the zero-filled rest of the buffer, so buffer.size() must not be
  // used in its place.
  uint32_t length = 0;
  const char* data() const { return buffer.data(); }
  // The platform's 16-bit length arguments; a longer text is cut rather than wrapped around.
  uint16_t length16() const {
    // 70000 becomes 65535 here, while a plain cast of 65536 would give 0 and hand over an empty
    // text.
    return static_cast<uint16_t>(std::min<uint32_t>(length, std::numeric_limits<uint16_t>::max()));
  }
};

// The translation may be longer than the UTF-8 source, hence the 200 spare bytes: a 2-byte text
// gets a buffer of 202. The result owns the bytes, so it has to stay alive until the platform call
// that uses data() has returned.
OwnText translate_own(std::string_view text) {
  OwnText out;
  const size_t capacity = text.size() + 200;
  out.buffer.assign(capacity, '\0');
  size_t k = jurix_translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, text.data(),
                             static_cast<uint32_t>(text.size()), out.buffer.data(),
                             static_cast<uint32_t>(capacity));
  // Clamped so that length never reaches past the buffer, whatever count the platform reports.
  out.length = static_cast<uint32_t>(std::min(k, capacity));
  return out;
}

JurixError status_error(JSTATUS status) { return JurixError::from_status(status); }

// The search callback. It runs inside jurix_db_search, on the caller's thread, and is called by
// C code: nothing may unwind through it, so it only copies bytes and calls the platform.
extern "C" JSTATUS collect_note_id(void* context, const JSEARCHMATCH* match) noexcept {
  // 0 is the status for success, so a match that is passed over here does not end the search with
  // an error.
  if (!context || !match) return 0;
  const auto* record = reinterpret_cast<const uint8_t*>(match);
  if (record[50] != 1) return 0;
  uint32_t note_id;
  // Copied bytewise because the record is read as raw bytes, and a cast to uint32_t* would assume
  // an alignment and a type that it need not have.
  std::memcpy(&note_id, record + 16, sizeof note_id);
  // The context is the address of the table handle local to search_database, which stays valid
  // because the callback runs only during that call.
  const uint32_t table = *static_cast<const uint32_t*>(context);
  // A failed insert goes back to the platform as the callback's own status instead of being
  // dropped.
  return jurix_idtable_insert(table, note_id, nullptr);
}

// The bytes of a translated name as the ACL error message shows them: escaped, NUL included.
std::string shown_bytes(const std::optional<std::string>& bytes) {
  // An absent name shows as None, which keeps it apart from an empty one, whose bytes still hold
  // the NUL.
  if (!bytes) return "None";
  return "b" + text::quoted(*bytes, text::NonAscii::Escape);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Owners

PlatformMemory& PlatformMemory::operator=(PlatformMemory&& other) noexcept {
  // Without this test a self-assignment would release the block and then take over the emptied
  // fields.
  if (this != &other) {
    // What this object held goes first, since the three assignments below overwrite the only
    // record of it.
    release();
    locked_ = std::exchange(other.locked_, nullptr);
    handle_ = std::exchange(other.handle_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void* PlatformMemory::lock() {
  // A refused lock leaves locked_ null, so the next call tries again; a successful one is
  // remembered, so repeated calls lock the block once and release() unlocks it once.
  if (!locked_ && handle_ != 0) locked_ = jurix_mem_lock(handle_);
  return locked_;
}

void PlatformMemory::release() {
  // Unlock strictly before free: freeing a locked block is the platform's business to refuse.
  if (std::exchange(locked_, nullptr)) jurix_mem_unlock(handle_);
  // The handle is taken only now because the unlock above still needs it. A block that is not
  // owned gets unlocked but not freed, and its handle is forgotten all the same.
  const uint32_t h = std::exchange(handle_, 0);
  if (std::exchange(owned_, false) && h != 0) jurix_mem_free(h);
}

void Database::close(uint32_t handle) noexcept { jurix_db_close(handle); }

std::string Database::debug() const { return fmt::format("Database({}, {})", handle(), text::quoted(path_)); }

void Note::release(uint32_t handle) noexcept { jurix_note_close(handle); }

void IdTable::release(uint32_t handle) noexcept { jurix_idtable_free(handle); }

// The scan takes the previous ID in `id` and leaves the next one there. With a table of 10 and 20,
// the calls pass (1, 0), (0, 10) and (0, 20), and give 10, 20 and none. first_ and last_ change
// only after a hit, so an empty table is asked from the start each time.
std::optional<uint32_t> IdTableIter::next() {
  JNOTEID id = last_.value_or(0);
  if (jurix_idtable_scan(table_, first_, &id) != 1) return std::nullopt;
  first_ = 0;
  last_ = id;
  return id;
}

// ---------------------------------------------------------------------------------------------
// Databases

JResult<Database> open_database(std::string_view path) {
  const std::string p = string_to_jmbcs(path);
  JHANDLE handle = 0;
  if (JSTATUS s = jurix_db_open(p.c_str(), &handle)) return make_unexpected(status_error(s));
  // The Database keeps the caller's UTF-8 path, not the translated one; delete_database and the
  // log lines rely on that.
  return Database(handle, std::string(path));
}

// The numbers a, b and flags go to the platform unchanged. As in open_database, the result is
// named by the path the caller gave.
JResult<Database> create_database_from_template(std::string_view template_path,
                                                std::string_view path, uint16_t a, uint16_t b,
                                                uint32_t flags) {
  const std::string t = string_to_jmbcs(template_path);
  const std::string p = string_to_jmbcs(path);
  JHANDLE handle = 0;
  if (JSTATUS s = jurix_db_create_from_template(t.c_str(), p.c_str(), a, b, flags, &handle))
    return make_unexpected(status_error(s));
  return Database(handle, std::string(path));
}

JResult<Database> database_from_handle(uint32_t handle) {
  char buffer[256] = {};
  // The path is requested through the third argument here, whereas database_server asks for it
  // through the second; the one not wanted is null.
  if (JSTATUS s = jurix_db_path(handle, nullptr, buffer)) return make_unexpected(status_error(s));
  auto path = jmbcs_to_string(buffer, sizeof buffer);
  if (!path) return make_unexpected(std::move(path.error()));
  // Ownership starts with this line: from here on, dropping the result closes the handle that was
  // passed in.
  return Database(handle, std::move(*path));
}

JResult<TcpHostNames> tcp_host_name(const Database& db) {
  char a[256] = {}, b[256] = {}, c[256] = {};
  if (JSTATUS s = JDBDbGetTcpHostName(db.handle(), a, sizeof a, b, sizeof b, c, sizeof c))
    return make_unexpected(status_error(s));
  TcpHostNames out;
  for (auto [buffer, text] : {std::pair{a, &out.first}, {b, &out.second}, {c, &out.third}}) {
    // The pair turns each array into a plain char*, so sizeof would give the size of a pointer;
    // 256 repeats the array size and must change with it. The zero-filled tail is trimmed by the
    // conversion.
    auto converted = jmbcs_to_string(buffer, 256);
    if (!converted) return make_unexpected(std::move(converted.error()));
    *text = std::move(*converted);
  }
  return out;
}

// Works in two steps: the platform reports the path of the open database, and the server part is
// then cut out of that path. Both buffers start zero-filled, so the second can be converted at its
// full size.
JResult<std::string> database_server(const Database& db) {
  char path[256] = {};
  if (JSTATUS s = jurix_db_path(db.handle(), path, nullptr)) return make_unexpected(status_error(s));
  // The platform wrote at most 256 bytes; make sure the path handed on ends inside the buffer.
  path[sizeof path - 1] = '\0';
  char server[256] = {};
  if (JSTATUS s = jurix_path_server(path, nullptr, server, nullptr))
    return make_unexpected(status_error(s));
  return jmbcs_to_string(server, sizeof server);
}

void close_database(Database db) {
  // Taking the handle out leaves 0 in db, so its destructor does not close the same handle a
  // second time, even when the close below fails. The path stays readable for the log line.
  const uint32_t handle = db.take_handle();
  if (handle == 0) return;
  if (JSTATUS s = jurix_db_close_ext(handle, 1, 0))
    TLOG_WARN(LOG_TARGET, "Error({}) closing database({}): {}", s, handle, db.path());
}

JResult<void> delete_database(Database db) {
  // Copied before db is moved away, because the file is deleted by path once the database is
  // closed. A failed close is only logged, and the delete is still tried.
  const std::string path = db.path();
  close_database(std::move(db));
  const std::string p = string_to_jmbcs(path);
  return check(jurix_db_delete(p.c_str()));
}

// Reads the whole info block, changes the title in it and writes the block back, so the other
// entries return as they were read. The messages tell which of the two platform calls failed.
JResult<void> set_database_title(const Database& db, std::string_view title) {
  char info[JURIX_DBINFO_SIZE] = {};
  if (JSTATUS s = jurix_db_info_get(db.handle(), info))
    return make_unexpected(status_error(s).with_message("Error getting database info."));
  const std::string t = string_to_jmbcs(title);
  jurix_db_info_modify(info, JURIX_DBINFO_TITLE, t.c_str());
  if (JSTATUS s = jurix_db_info_set(db.handle(), info))
    return make_unexpected(status_error(s).with_message("Error setting database info."));
  return {};
}

JResult<void> store_acl(const Database& db, PlatformMemory acl) {
  const JSTATUS s = jurix_acl_store(db.handle(), acl.handle(), 0, 0);
  // The block is released whether or not the store succeeded, so the caller has nothing left to
  // free; the status was saved first.
  acl.release();
  if (s) return make_unexpected(status_error(s).with_message("Error storing acl."));
  return {};
}

JResult<void> update_acl_entry(const PlatformMemory& acl, std::optional<std::string_view> name,
                               uint16_t a, std::optional<std::string_view> new_name, uint16_t b,
                               const void* pointer, uint16_t c) {
  // These hold the translated names until the call is over, because the platform gets pointers
  // into them. An absent name becomes a null pointer, not an empty text.
  std::optional<std::string> n, nn;
  if (name) n = string_to_jmbcs(*name);
  if (new_name) nn = string_to_jmbcs(*new_name);
  const JSTATUS s = jurix_acl_update_entry(acl.handle(), n ? n->c_str() : nullptr, a,
                                           nn ? nn->c_str() : nullptr, b, pointer, c);
  if (s)
    return make_unexpected(status_error(s).with_message(fmt::format(
        "Unable to update ACL entry: {} {} {} {}", shown_bytes(n), shown_bytes(nn), b, c)));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Formulas and searches

JResult<PlatformMemory> compile_formula(std::string_view formula) {
  // The limit below applies to the translated length: 65535 bytes still compile, 65536 are
  // refused, however long the UTF-8 source was.
  const OwnText f = translate_own(formula);
  // The platform takes a 16-bit length; a longer formula cannot be handed over whole, and a cut one
  // would select something else.
  if (f.length > std::numeric_limits<uint16_t>::max())
    return make_unexpected(JurixError::from_status(JERR_BAD_ARGUMENT)
                               .with_message("The formula is too long to compile."));
  JHANDLE compiled = 0;
  // Receives six further outputs of the compiler, which all land in this one variable and are not
  // read.
  uint16_t scratch = 0;
  if (JSTATUS s = jurix_formula_compile(nullptr, 0, f.data(), f.length16(), &compiled, &scratch,
                                        &scratch, &scratch, &scratch, &scratch, &scratch))
    return make_unexpected(status_error(s));
  // Marked as owned and not locked, so dropping the result frees the compiled formula.
  return PlatformMemory(compiled, true);
}

// Creates the ID table, lets the platform call collect_note_id for the matches, and hands the
// filled table over. The formula is used up by the call, so a second search needs a newly compiled
// one.
JResult<IdTable> search_database(const Database& db, PlatformMemory formula,
                                 std::optional<std::string_view> view, uint16_t a, uint16_t b,
                                 void* p1, void* p2) {
  JHANDLE table = 0;
  if (JSTATUS s = jurix_idtable_create(4, &table)) {
    formula.release();
    return make_unexpected(status_error(s));
  }
  std::optional<std::string> v;
  if (view) v = string_to_jmbcs(*view);
  const JSTATUS s = jurix_db_search(db.handle(), formula.handle(), v ? v->c_str() : nullptr, a, b,
                                    p1, collect_note_id, &table, p2);
  formula.release();
  if (s) {
    // Until it is wrapped in an IdTable the table is a bare handle with no destructor behind it,
    // so a partly filled one has to be freed by hand here.
    jurix_idtable_free(table);
    return make_unexpected(status_error(s));
  }
  return IdTable(table);
}

// ---------------------------------------------------------------------------------------------
// Notes and items

JResult<Note> open_note(const Database& db, uint32_t note_id, uint16_t flags) {
  JHANDLE note = 0;
  if (JSTATUS s = jurix_note_open(db.handle(), note_id, flags, &note))
    return make_unexpected(status_error(s));
  return Note(note);
}

JResult<Note> open_profile_note(const Database& db, std::string_view profile,
                                std::optional<std::string_view> user) {
  const OwnText p = translate_own(profile);
  std::optional<OwnText> u;
  // Without a user the platform gets a null pointer and length 0. Both translated texts must live
  // until the open call returns.
  if (user) u = translate_own(*user);
  JHANDLE note = 0;
  if (JSTATUS s = jurix_profile_note_open(db.handle(), p.data(), p.length16(),
                                          u ? u->data() : nullptr, u ? u->length16() : 0, 1, &note))
    return make_unexpected(status_error(s));
  return Note(note);
}

JResult<Note> create_note(const Note& source, const Database& target) {
  JHANDLE copy = 0;
  if (JSTATUS s = jurix_note_copy(source.handle(), &copy)) return make_unexpected(status_error(s));
  Note note(copy);  // closes the copy on every failure below
  JOID oid = {};
  if (JSTATUS s = jurix_db_new_oid(target.handle(), &oid)) return make_unexpected(status_error(s));
  const JHANDLE db_handle = target.handle();
  // The copy still carries the identity of its source. It gets the fresh originator ID, no note ID
  // and the target's handle before the update below, so that the update saves it as a new note in
  // the target.
  jurix_note_info_set(copy, JURIX_NOTE_INFO_OID, &oid);
  jurix_note_info_set(copy, JURIX_NOTE_INFO_ID, nullptr);
  jurix_note_info_set(copy, JURIX_NOTE_INFO_DB, &db_handle);
  // The ID is turned into text only when the trace level is on. The first 16 bytes of the
  // originator ID are the part shown.
  if (log::enabled(log::Level::Trace, LOG_TARGET)) {
    uint8_t unid[16];
    std::memcpy(unid, oid.bytes, sizeof unid);
    TLOG_TRACE(LOG_TARGET, "New note created: {}", unid_to_text(unid));
  }
  if (JSTATUS s = jurix_note_update(copy, 1)) return make_unexpected(status_error(s));
  return note;
}

JResult<std::string> get_text_item(const Note& note, std::string_view name, std::span<char> buffer) {
  const std::string n = string_to_jmbcs(name);
  std::fill(buffer.begin(), buffer.end(), '\0');
  // The platform takes a 32-bit size, so a larger buffer is used only up to that limit.
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  uint32_t count = jurix_item_get_text(note.handle(), n.c_str(), buffer.data(), size);
  if (count == 0) return std::string();
  // A count beyond the buffer would be a platform fault; never read past what we own.
  count = std::min(count, size);
  // The result is UTF-8 and can be longer than `buffer`, as one platform byte may become up to
  // three.
  return jmbcs_to_string(buffer.data(), count);
}

JResult<void> delete_item(const Note& note, std::string_view name) {
  const OwnText n = translate_own(name);
  const JSTATUS s = jurix_item_delete(note.handle(), n.data(), n.length16());
  // An item that is not there counts as deleted, which lets set_text_list_item write an item for
  // the first time.
  if (s == 0 || s == JERR_ITEM_NOT_FOUND) return {};
  return make_unexpected(status_error(s));
}

JResult<void> append_time_item(const Note& note, std::string_view name, uint16_t flags,
                               const uint8_t (&time)[8]) {
  const OwnText n = translate_own(name);
  // Appends without deleting first, unlike set_text_list_item; the value is passed as its 8 raw
  // bytes.
  return check(jurix_item_append(note.handle(), flags, n.data(), n.length16(),
                                 JURIX_ITEM_TYPE_TIME, time, 8));
}

JResult<void> set_text_item(const Note& note, std::string_view name, std::string_view value,
                            uint8_t flag) {
  // The value goes with its full 32-bit length, so it is not cut at 65535 bytes as names passed
  // through length16() are.
  const OwnText v = translate_own(value);
  const std::string n = string_to_jmbcs(name);
  return check(jurix_item_set_text(note.handle(), n.c_str(), v.data(), v.length, flag));
}

JResult<void> set_number_item(const Note& note, std::string_view name, double value) {
  const std::string n = string_to_jmbcs(name);
  return check(jurix_item_set_number(note.handle(), n.c_str(), &value));
}

JResult<void> set_text_list_item(const Note& note, std::string_view name, const std::vector<std::string>& values) {
  // The write below appends, so an old item of the same name has to go first; an error other than
  // "not found" stops here.
  if (auto deleted = delete_item(note, name); !deleted) return deleted;
  // The platform takes the values separated by NUL, without one after the last.
  std::string joined = strings_to_jmbcs(values);
  // Two values "a" and "b" that translate to one byte each arrive as a, NUL, b, NUL; dropping the
  // last NUL leaves 3 bytes.
  if (!joined.empty()) joined.pop_back();
  if (joined.size() > UINT32_MAX) return make_unexpected(JurixError::from_status(JERR_BAD_ARGUMENT));
  const OwnText n = translate_own(name);
  return check(jurix_item_append(note.handle(), JURIX_ITEM_FLAG_SUMMARY, n.data(), n.length16(),
                                 JURIX_ITEM_TYPE_TEXT_LIST, joined.data(), static_cast<uint32_t>(joined.size())));
}

// Goes through the text byte by byte: a"b becomes "a\"b", and an empty text becomes a pair of
// quotes. The escape keeps a quote in the text from ending the constant early.
std::optional<std::string> formula_text_constant(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up reach the control test as positive values.
  for (unsigned char c : text) {
    if (text::is_control(c)) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

}  // namespace tovek::japi::database
