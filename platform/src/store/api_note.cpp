// C entry points of the group "Notes and items".

#include <cstring>
#include <limits>

#include "process/runtime.hpp"
#include "store/api_util.hpp"
#include "store/codes.hpp"
#include "store/env.hpp"
#include "store/objects.hpp"
#include "store/seal.hpp"

namespace jurix::store {
namespace {

// Implements the C calls on notes and their items. A note handle holds a note in memory, the file
// it belongs to, if any, and a lock; the info and item calls work on that memory under the lock,
// and jurix_note_update saves it. jurix_note_info_set has no status to return, so it records a
// refusal per field, which the next update reports. jurix_note_delete and jurix_profile_note_open
// act on the database directly. Names and text come in as JMBCS and are kept as UTF-8.
constexpr size_t kMaxItemName = 255;

std::shared_ptr<NoteObject> note_of(JHANDLE h) { return handles().get<NoteObject>(h); }

JSTATUS new_note_handle(std::shared_ptr<NoteObject> obj, JHANDLE* note) {
  JHANDLE h = handles().insert(std::move(obj));
  if (h == 0) return JERR_NO_MEMORY;
  *note = h;
  return 0;
}

// Gives the save a function instead of a key: the environment and the key are looked up only when
// the save calls it, so a note that needs no sealing does not depend on them here.
KeySource key_source() {
  return [] { return SealKey::of(current_env().data_dir, true); };
}

// An item name given by length: 1 to 255 bytes without NUL.
Result<std::string> item_name(const char* name, size_t n) {
  // Null and length are tested before memchr reads the bytes. The limit counts the caller's JMBCS
  // bytes, before conversion.
  if (!name || n == 0 || n > kMaxItemName || std::memchr(name, 0, n)) return fail(JERR_BAD_ARGUMENT, "item name");
  return api::from_jmbcs(name, n);
}

// Reads at most 256 bytes. A longer name thus counts as 256 and is refused by the length check,
// not silently cut to 255; an empty name counts as 0 and is refused too.
Result<std::string> item_name(const char* name) {
  if (!name) return fail(JERR_BAD_ARGUMENT, "item name");
  return item_name(name, strnlen(name, kMaxItemName + 1));
}

// An item that replaces the items of its name keeps their sealing: rewriting a sealed value must
// not store the new one in the clear.
void replace_keeping_seal(Note& note, Item item) {
  // The old item must be looked up before replace drops it. The flag is only ever added here, so
  // an item that asks for sealing itself keeps its flag.
  if (const Item* old = note.find(item.name); old && old->sealed()) item.flags |= kFlagSealed;
  note.replace(std::move(item));
}

}  // namespace
}  // namespace jurix::store

using namespace jurix;
using namespace jurix::store;

extern "C" {

JSTATUS jurix_note_open(JHANDLE db, JNOTEID id, uint16_t, JHANDLE* note) try {
  JURIX_FAULT_POINT();
  if (!note) return JERR_BAD_ARGUMENT;
  *note = 0;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  if (id == 0 || id > kMaxNoteId) return JERR_INVALID_NOTE;
  auto n = (*file)->load(id);
  if (!n) return n.error().status;
  auto obj = std::make_shared<NoteObject>();
  // The note shares the open file, so it can still be saved after the database handle is closed.
  // The handle itself is kept only to answer JURIX_NOTE_INFO_DB.
  obj->file = std::move(*file);
  obj->db = db;
  obj->note = std::move(*n);
  return new_note_handle(std::move(obj), note);
} catch (...) {
  return JERR_NO_MEMORY;
}

// Does not save: changes made since the last jurix_note_update are lost.
void jurix_note_close(JHANDLE note) { handles().release<NoteObject>(note); }

JSTATUS jurix_note_update(JHANDLE note, uint16_t) try {
  JURIX_FAULT_POINT();
  auto obj = note_of(note);
  if (!obj) return JERR_BAD_HANDLE;
  // Held through the whole save, so that no item call from another thread changes the note
  // halfway.
  std::lock_guard lock(obj->lock);
  // A refused field blocks every save until that field is set again with a usable value. With
  // several refusals, the one with the lowest field number is reported.
  for (JSTATUS s : obj->refused)
    if (s) return s;
  if (!obj->file) return kNoDatabase;
  auto r = obj->file->save(obj->note, key_source());
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_note_copy(JHANDLE note, JHANDLE* copy) try {
  JURIX_FAULT_POINT();
  if (!copy) return JERR_BAD_ARGUMENT;
  *copy = 0;
  auto src = note_of(note);
  if (!src) return JERR_BAD_HANDLE;
  auto obj = std::make_shared<NoteObject>();
  {
    // Only the note is copied, under the source's lock. File, database handle and recorded
    // refusals stay behind.
    std::lock_guard lock(src->lock);
    obj->note = src->note;
  }
  // A copy is a new note of no database, until jurix_note_info_set gives it one.
  obj->note.id = 0;
  // Without these the copy is an ordinary note; keeping them would make it a second profile note
  // of the same name and user. The OID stays that of the source; jurix_db_new_oid and
  // jurix_note_info_set can give the copy another.
  obj->note.profile_name.reset();
  obj->note.profile_user.reset();
  return new_note_handle(std::move(obj), copy);
} catch (...) {
  return JERR_NO_MEMORY;
}

// The field decides how many bytes are written, so out must fit that field's type. Values are
// copied with memcpy because out need not be aligned. A bad handle or an unknown field leaves out
// untouched.
void jurix_note_info_get(JHANDLE note, uint16_t field, void* out) try {
  auto obj = note_of(note);
  if (!obj || !out) return;
  std::lock_guard lock(obj->lock);
  const Note& n = obj->note;
  switch (field) {
    case JURIX_NOTE_INFO_DB: {
      // A note without a database answers 0. Otherwise this is the handle it was opened with or
      // given, which may have been closed since.
      JHANDLE h = obj->file ? obj->db : 0;
      std::memcpy(out, &h, sizeof h);
      break;
    }
    case JURIX_NOTE_INFO_ID: {
      JNOTEID id = n.id;
      std::memcpy(out, &id, sizeof id);
      break;
    }
    case JURIX_NOTE_INFO_OID:
      std::memcpy(out, &n.oid.raw, sizeof n.oid.raw);
      break;
    case JURIX_NOTE_INFO_CLASS: {
      uint16_t c = n.note_class;
      std::memcpy(out, &c, sizeof c);
      break;
    }
    case JURIX_NOTE_INFO_MODIFIED: {
      JTIME t;
      uint64_t v = static_cast<uint64_t>(n.modified);
      // Least significant byte first, whatever the machine's byte order: 0x0102 gives bytes 2, 1
      // and then six zeros.
      for (int i = 0; i < 8; ++i) t.bytes[i] = static_cast<uint8_t>(v >> (8 * i));
      std::memcpy(out, &t, sizeof t);
      break;
    }
    default:
      break;
  }
} catch (...) {
}

void jurix_note_info_set(JHANDLE note, uint16_t field, const void* value) try {
  auto obj = note_of(note);
  // The bound also protects refused, which is indexed by the field number.
  if (!obj || field >= NoteObject::kFields) return;
  // Resolved before the note's lock is taken: the handle table has its own.
  std::shared_ptr<DatabaseObject> target;
  JHANDLE target_handle = 0;
  if (field == JURIX_NOTE_INFO_DB && value) {
    std::memcpy(&target_handle, value, sizeof target_handle);
    target = handles().get<DatabaseObject>(target_handle);
  }
  std::lock_guard lock(obj->lock);
  // Each case below sets this to 0 on success, which clears an earlier refusal of the same field.
  JSTATUS& refused = obj->refused[field];
  Note& n = obj->note;
  switch (field) {
    case JURIX_NOTE_INFO_DB:
      if (!value) {
        refused = JERR_BAD_ARGUMENT;
      } else if (!target) {
        refused = JERR_BAD_HANDLE;
      } else if (!target->file) {
        refused = kServerHandle;
      } else {
        // A note ID means something only in its own database: a note given to another one is a
        // new note there, never a replacement of whatever note has that ID in it.
        if (!obj->file || obj->file->path() != target->file->path()) n.id = 0;
        // File and handle change together, so that JURIX_NOTE_INFO_DB names the database the note
        // will be saved to.
        obj->file = target->file;
        obj->db = target_handle;
        refused = 0;
      }
      break;
    // A null value means ID 0, which marks a new note. Moving the note to another database resets
    // the ID, so a caller that sets both must set the database first.
    case JURIX_NOTE_INFO_ID: {
      JNOTEID id = 0;
      if (value) std::memcpy(&id, value, sizeof id);
      n.id = id;
      refused = id > kMaxNoteId ? JSTATUS{JERR_INVALID_NOTE} : JSTATUS{0};
      break;
    }
    case JURIX_NOTE_INFO_OID:
      if (!value) {
        refused = JERR_BAD_ARGUMENT;
      } else {
        std::memcpy(&n.oid.raw, value, sizeof n.oid.raw);
        refused = 0;
      }
      break;
    case JURIX_NOTE_INFO_CLASS: {
      uint16_t c = 0;
      if (value) std::memcpy(&c, value, sizeof c);
      // A null value leaves c at 0 and is refused here as well. The note keeps its former class
      // when the new one is refused.
      if (c == 0 || c > JURIX_NOTE_CLASS_ALL) {
        refused = JERR_BAD_ARGUMENT;
      } else {
        n.note_class = c;
        refused = 0;
      }
      break;
    }
    default:  // the modified time is the store's to set
      break;
  }
} catch (...) {
}

// Removes the note in the database only; a handle that has it open keeps its copy in memory.
JSTATUS jurix_note_delete(JHANDLE db, JNOTEID id, uint32_t) try {
  JURIX_FAULT_POINT();
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  if (id == 0 || id > kMaxNoteId) return JERR_INVALID_NOTE;
  auto r = (*file)->remove(id);
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_note_decrypt(JHANDLE note, uint32_t, void*) try {
  JURIX_FAULT_POINT();
  auto obj = note_of(note);
  if (!obj) return JERR_BAD_HANDLE;
  std::lock_guard lock(obj->lock);
  // Without locked items the call succeeds before the key is looked up, so such notes need no key.
  if (!obj->note.has_locked_items()) return 0;
  auto key = SealKey::of(current_env().data_dir, false);
  if (!key) return key.error().status;
  // All or nothing: the values are decrypted aside and taken only when every one succeeded.
  std::vector<std::pair<size_t, std::string>> plain;
  // The indexes collected here stay valid for the second loop because the lock is held throughout
  // and no item is added or removed in between.
  for (size_t i = 0; i < obj->note.items.size(); ++i) {
    const Item& item = obj->note.items[i];
    if (!item.locked) continue;
    auto v = (*key)->unseal(item.cipher, item.type);
    if (!v) return v.error().status;
    // The unsealed bytes must also be a valid value of the item's type before they are accepted.
    if (auto ok = check_encoding(item.type, *v); !ok) return ok.error().status;
    plain.emplace_back(i, std::move(*v));
  }
  // Nothing here can be refused any more, so the note changes as a whole. The flags are left
  // alone: an item marked as sealed stays marked.
  for (auto& [i, v] : plain) {
    obj->note.items[i].value = std::move(v);
    obj->note.items[i].locked = false;
  }
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_profile_note_open(JHANDLE db, const char* profile, uint16_t profile_len, const char* user,
                                uint16_t user_len, uint32_t create, JHANDLE* note) try {
  JURIX_FAULT_POINT();
  if (!note || !profile || profile_len == 0 || (user_len && !user)) return JERR_BAD_ARGUMENT;
  *note = 0;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  std::string name = api::from_jmbcs(profile, profile_len);
  // A length of 0 means a profile without a user; profile_user then stays unset in a new note.
  std::string who = user_len ? api::from_jmbcs(user, user_len) : std::string();
  // Two tries: a profile note that another handle makes between the lookup and the save is found
  // on the second round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Two levels of result: an error of the lookup, or success with an ID that is empty when there
    // is no such profile note.
    auto id = (*file)->find_profile(name, who);
    if (!id) return id.error().status;
    Note n;
    if (*id) {
      auto loaded = (*file)->load(**id);
      if (!loaded) return loaded.error().status;
      n = std::move(*loaded);
    } else {
      if (!create) return JERR_INVALID_NOTE;
      n.profile_name = name;
      if (!who.empty()) n.profile_user = who;
      // The new note has no items yet, so there is nothing to seal and an empty key source will
      // do.
      auto saved = (*file)->save(n, {});
      if (!saved) {
        if (saved.error().status == kProfileExists) continue;
        return saved.error().status;
      }
    }
    auto obj = std::make_shared<NoteObject>();
    obj->file = *file;
    obj->db = db;
    obj->note = std::move(n);
    return new_note_handle(std::move(obj), note);
  }
  // Reached only when both rounds found no note and yet both saves were told that one exists.
  return kProfileExists;
} catch (...) {
  return JERR_NO_MEMORY;
}

// Writes the same byte order as jurix_note_info_get, least significant byte first.
void jurix_time_now(JTIME* now) {
  if (!now) return;
  uint64_t v = static_cast<uint64_t>(now_micros());
  for (int i = 0; i < 8; ++i) now->bytes[i] = static_cast<uint8_t>(v >> (8 * i));
}

JSTATUS jurix_item_append(JHANDLE note, uint16_t flags, const char* name, uint16_t name_len, uint16_t type,
                          const void* value, uint32_t value_len) try {
  JURIX_FAULT_POINT();
  auto obj = note_of(note);
  if (!obj) return JERR_BAD_HANDLE;
  auto n = item_name(name, name_len);
  if (!n) return n.error().status;
  if (!value && value_len) return JERR_BAD_ARGUMENT;
  // A null value of length 0 becomes an empty view, so an empty item can be made without a buffer.
  std::string_view bytes(static_cast<const char*>(value), value ? value_len : 0);
  Item item;
  item.name = std::move(*n);
  item.type = type;
  item.flags = flags;
  switch (type) {
    case kTypeText:
      item.value = charset::to_utf8(bytes);
      break;
    case kTypeTextList: {
      std::vector<std::string> values;
      size_t start = 0;
      // NUL separates the values and does not end them: "a\0b" gives two values, "a\0" gives "a"
      // and an empty one, and no bytes at all give one empty value.
      for (;;) {
        size_t end = bytes.find('\0', start);
        values.push_back(charset::to_utf8(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      item.value = encode_text_list(values);
      break;
    }
    default:
      // Other types are stored byte for byte, without charset conversion, once the bytes pass the
      // check for their type.
      if (auto ok = check_encoding(type, bytes); !ok) return ok.error().status;
      item.value = std::string(bytes);
      break;
  }
  // Taken only now: checking and converting use nothing but the arguments, so a refused value
  // never touches the note.
  std::lock_guard lock(obj->lock);
  obj->note.append(std::move(item));
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_item_delete(JHANDLE note, const char* name, uint16_t name_len) try {
  JURIX_FAULT_POINT();
  auto obj = note_of(note);
  if (!obj) return JERR_BAD_HANDLE;
  auto n = item_name(name, name_len);
  if (!n) return n.error().status;
  std::lock_guard lock(obj->lock);
  return obj->note.remove(*n) ? JSTATUS{0} : JSTATUS{JERR_ITEM_NOT_FOUND};
} catch (...) {
  return JERR_NO_MEMORY;
}

// The answer is the number of bytes without the final NUL. 0 stands for an empty text as well as
// for a bad handle, a bad name or an item without text; the buffer then holds an empty string,
// provided it has any room.
uint16_t jurix_item_get_text(JHANDLE note, const char* name, char* buf, uint32_t size) try {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  auto obj = note_of(note);
  if (!obj) return 0;
  auto n = item_name(name);
  if (!n) return 0;
  std::string text;
  {
    std::lock_guard lock(obj->lock);
    const Item* item = obj->note.find(*n);
    auto values = item ? text_values(*item) : std::nullopt;
    if (!values) return 0;
    // Values are joined with NUL, the form jurix_item_append takes for a text list. "a" and "b"
    // give 3 bytes, so the caller must go by the returned count and not stop at the first NUL.
    for (size_t i = 0; i < values->size(); ++i) {
      if (i) text.push_back('\0');
      text += (*values)[i];
    }
  }
  // Room for the NUL, and never more than the 16-bit answer can count.
  size_t room = std::min<size_t>(size - 1, std::numeric_limits<uint16_t>::max());
  // Cut at a character boundary, so that the conversion never gets half a character.
  size_t n_bytes = api::cut_at_boundary(text, room);
  std::string j = charset::to_jmbcs(std::string_view(text).substr(0, n_bytes));
  std::memcpy(buf, j.data(), j.size());
  buf[j.size()] = '\0';
  return static_cast<uint16_t>(j.size());
} catch (...) {
  return 0;
}

JSTATUS jurix_item_set_text(JHANDLE note, const char* name, const char* value, uint32_t value_len,
                            uint32_t) try {
  JURIX_FAULT_POINT();
  auto obj = note_of(note);
  if (!obj) return JERR_BAD_HANDLE;
  auto n = item_name(name);
  if (!n) return n.error().status;
  if (!value && value_len) return JERR_BAD_ARGUMENT;
  Item item = make_text(std::move(*n), api::from_jmbcs(value, value_len), kFlagSummary);
  std::lock_guard lock(obj->lock);
  // Replaces the items of that name, where jurix_item_append adds another one.
  replace_keeping_seal(obj->note, std::move(item));
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_item_set_number(JHANDLE note, const char* name, const double* value) try {
  JURIX_FAULT_POINT();
  auto obj = note_of(note);
  if (!obj) return JERR_BAD_HANDLE;
  auto n = item_name(name);
  if (!n) return n.error().status;
  // The number comes by pointer, so null can be refused instead of being stored as some value.
  if (!value) return JERR_BAD_ARGUMENT;
  Item item = make_number(std::move(*n), *value, kFlagSummary);
  std::lock_guard lock(obj->lock);
  replace_keeping_seal(obj->note, std::move(item));
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

}  // extern "C"
