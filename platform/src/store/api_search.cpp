// C entry points of the group "Formulas, searches, ID tables".

#include <cstring>

#include "core/memory.hpp"
#include "process/runtime.hpp"
#include "store/api_util.hpp"
#include "store/env.hpp"
#include "store/search.hpp"

using namespace jurix;
using namespace jurix::store;

extern "C" {

// Implements the C calls that compile formulas, search a database and keep ID tables. Compiling
// puts the serialized formula into a memory block, and jurix_db_search reads the formula back from
// that block's handle; when compiling fails, the first output gets the error position, capped at
// 65535. ID tables are independent of both: each is a set of note IDs behind a handle, guarded by
// its own lock.
JSTATUS jurix_formula_compile(const char*, uint16_t, const char* formula, uint16_t length, JHANDLE* compiled,
                              uint16_t* o1, uint16_t* o2, uint16_t* o3, uint16_t* o4, uint16_t* o5,
                              uint16_t* o6) try {
  JURIX_FAULT_POINT();
  // The six outputs may all be one value: each is written once, the error position last.
  for (uint16_t* o : {o1, o2, o3, o4, o5, o6})
    if (o) *o = 0;
  if (!compiled || (!formula && length)) return JERR_BAD_ARGUMENT;
  *compiled = 0;
  auto f = formula::compile(api::from_jmbcs(formula, length));
  if (!f) {
    if (o1) *o1 = static_cast<uint16_t>(std::min<size_t>(f.error().position, 0xffff));
    return compile_status(f.error());
  }
  auto h = mem::allocate_copy(f->serialize());
  if (!h) return h.error().status;
  *compiled = *h;
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_db_search(JHANDLE db, JHANDLE formula_handle, const char* view, uint16_t, uint16_t class_mask,
                        void*, JSEARCHCB callback, void* context, void*) try {
  JURIX_FAULT_POINT();
  if (!callback) return JERR_BAD_ARGUMENT;
  auto file = api::file_of(db);
  if (!file) return file.error().status;
  std::optional<formula::Formula> selection;
  // Handle 0 means no formula; the search then gets a null selection and goes by view and class
  // mask alone.
  if (formula_handle != 0) {
    auto block = mem::block(formula_handle);
    if (!block) return JERR_BAD_HANDLE;
    // The handle may name any memory block, so the bytes have to prove to be a formula before they
    // are used.
    auto f = formula::deserialize(std::string_view(reinterpret_cast<const char*>(block->data.get()), block->size));
    if (!f) return kNotFormula;
    selection = std::move(*f);
  }
  Env env = current_env();
  formula::EvalContext ctx{env.server_name, env.server_name};
  auto result = search(**file, selection ? &*selection : nullptr, view ? charset::arg_to_utf8(view) : std::string(),
                       class_mask, ctx, [&](const Note& n, bool matched) -> JSTATUS {
                         JSEARCHMATCH m;
                         // Cleared first, so that padding and any member not set below reach the
                         // callback as zero.
                         std::memset(&m, 0, sizeof m);
                         std::memcpy(m.unid, n.oid.raw.bytes, sizeof m.unid);
                         m.note_id = n.id;
                         m.note_class = n.note_class;
                         m.matched = matched ? 1 : 0;
                         // The match lives on this stack frame: a callback that wants to keep it
                         // must copy it. Its status goes back to the search.
                         return callback(context, &m);
                       });
  return result ? *result : result.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_idtable_create(uint16_t, JHANDLE* table) try {
  JURIX_FAULT_POINT();
  if (!table) return JERR_BAD_ARGUMENT;
  JHANDLE h = handles().insert(std::make_shared<IdTableObject>());
  if (h == 0) return JERR_NO_MEMORY;
  *table = h;
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_idtable_insert(JHANDLE table, JNOTEID id, void*) try {
  JURIX_FAULT_POINT();
  auto t = handles().get<IdTableObject>(table);
  if (!t) return JERR_BAD_HANDLE;
  std::lock_guard lock(t->lock);
  t->ids.insert(id);
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

uint32_t jurix_idtable_scan(JHANDLE table, uint32_t first, JNOTEID* id) try {
  if (!id) return 0;
  auto t = handles().get<IdTableObject>(table);
  if (!t) return 0;
  std::lock_guard lock(t->lock);
  // No position is kept between calls: *id is both the last ID seen and the next one found. With
  // 3, 7 and 9 in the table, a nonzero first gives 3, further calls give 7 and 9, and then 0 is
  // returned with *id still 9. The ID passed in need not be in the table, and an ID inserted below
  // it during a scan is not visited.
  auto it = first ? t->ids.begin() : t->ids.upper_bound(*id);
  if (it == t->ids.end()) return 0;
  *id = *it;
  return 1;
} catch (...) {
  return 0;
}

// A bad handle gives 0, the same answer as an empty table.
uint32_t jurix_idtable_count(JHANDLE table) try {
  auto t = handles().get<IdTableObject>(table);
  if (!t) return 0;
  std::lock_guard lock(t->lock);
  return static_cast<uint32_t>(t->ids.size());
} catch (...) {
  return 0;
}

void jurix_idtable_free(JHANDLE table) { handles().release<IdTableObject>(table); }

}  // extern "C"
