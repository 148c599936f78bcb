/*
 * Keeps the name index in step with a person's items and answers lookups from it. A write turns
 * the items into one blob for the entry table and into lower-cased keys with a namespace mask for
 * the key table; a lookup goes the other way, from key and mask to the entries, and decodes their
 * blobs. The tables must exist before a person is written, while a lookup also copes with their
 * absence. Database failures come back as kDirectoryIo.
 */
#include "names/directory_index.hpp"

#include <cstring>
#include <map>

#include "core/charset.hpp"
#include "names/codes.hpp"
#include "names/dn.hpp"
#include "text/lower_case.hpp"

namespace jurix::names {
namespace {

constexpr uint32_t kAll = kNsUsers | kNsHighSecurity;

// Two persons may share a key, so the primary key includes the note; one note holds a key once.
// The extra index on note_id serves the delete by note, which the key-first order of the table
// cannot.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS name_index_entry("
    "  note_id INTEGER PRIMARY KEY, items BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS name_index_key("
    "  key BLOB NOT NULL, ns INTEGER NOT NULL,"
    "  note_id INTEGER NOT NULL REFERENCES name_index_entry(note_id) ON DELETE CASCADE,"
    "  PRIMARY KEY(key, note_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS name_index_key_note ON name_index_key(note_id);";

void put_u32(std::string& out, size_t v) {
  const auto n = static_cast<uint32_t>(v);
  out.append(reinterpret_cast<const char*>(&n), 4);
}

// Items as length-prefixed bytes: count, then per item its name and values.
std::string encode_items(const TextItems& items) {
  // One item A with the single value xy takes 19 bytes: count 1, length 1 and A, value count 1,
  // length 2 and xy, with four bytes for each number.
  std::string out;
  put_u32(out, items.size());
  for (const TextItem& it : items) {
    put_u32(out, it.name.size());
    out += it.name;
    put_u32(out, it.values.size());
    for (const std::string& v : it.values) {
      put_u32(out, v.size());
      out += v;
    }
  }
  return out;
}

std::optional<TextItems> decode_items(std::string_view in) {
  size_t at = 0;
  auto u32 = [&](uint32_t& v) {
    // The position stays at or below the input size, so this subtraction cannot wrap. Comparing
    // the remainder, rather than adding a stored length to the position, keeps a huge length from
    // overflowing.
    if (in.size() - at < 4) return false;
    std::memcpy(&v, in.data() + at, 4);
    at += 4;
    return true;
  };
  auto text = [&](std::string& s) {
    uint32_t n;
    if (!u32(n) || in.size() - at < n) return false;
    s.assign(in.data() + at, n);
    at += n;
    return true;
  };
  uint32_t count;
  if (!u32(count)) return std::nullopt;
  TextItems items;
  for (uint32_t i = 0; i < count; ++i) {
    TextItem it;
    uint32_t nvalues;
    if (!text(it.name) || !u32(nvalues)) return std::nullopt;
    for (uint32_t j = 0; j < nvalues; ++j) {
      std::string v;
      if (!text(v)) return std::nullopt;
      it.values.push_back(std::move(v));
    }
    items.push_back(std::move(it));
  }
  return items;
}

bool has_index(sql::Connection& c) {
  auto q = c.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='name_index_key'");
  if (!q) return false;
  auto row = q->step();
  return row && *row;
}

CoreError io_error(const std::string& what) { return CoreError(kDirectoryIo, what); }

template <class T>
Result<void> checked(const sql::Result<T>& r) {
  if (!r) return tl::unexpected(io_error(r.error()));
  return {};
}

}  // namespace

uint32_t namespace_bit(std::string_view ns) {
  if (ns == "$Users") return kNsUsers;
  if (ns == "($HIGH_SECURITY_AUTH)") return kNsHighSecurity;
  return 0;
}

const TextItem* find_item(const TextItems& items, std::string_view name) {
  for (const TextItem& it : items)
    if (charset::ascii_iequal(it.name, name)) return &it;
  return nullptr;
}

// A FullName of CN=Jane Doe/O=Example gives three keys with mask 3: the full text, jane doe and
// jane doe/example. A ShortName of JDoe adds jdoe with mask 1.
std::vector<std::pair<std::string, uint32_t>> person_keys(const TextItems& items) {
  std::map<std::string, uint32_t> keys;
  auto add = [&keys](std::string_view v, uint32_t ns) {
    if (v.empty()) return;
    // Masks are merged, so a short name equal to the common name keeps both namespaces: 3 | 1 is
    // 3.
    keys[text::lower_case(v)] |= ns;
  };
  auto each = [&items](std::string_view item, auto&& fn) {
    if (const TextItem* it = find_item(items, item))
      for (const std::string& v : it->values) fn(v);
  };
  // Exactly the kinds of name that the strict login check accepts go to both namespaces; only
  // the short name is the wider namespace's alone.
  each("FullName", [&](const std::string& v) {
    add(v, kAll);
    add(common_name(v), kAll);
    if (auto a = abbreviate(v)) add(*a, kAll);
  });
  each("AltFullName", [&](const std::string& v) {
    add(v, kAll);
    add(common_name(v), kAll);
  });
  each("InternetAddress", [&](const std::string& v) { add(v, kAll); });
  each("$AdminpOldWebName", [&](const std::string& v) { add(v, kAll); });
  each("ShortName", [&](const std::string& v) { add(v, kNsUsers); });
  return {keys.begin(), keys.end()};
}

Result<bool> ensure_schema(sql::Connection& c) {
  // Must be read before the schema runs, since IF NOT EXISTS succeeds either way. The store
  // indexer fills the index from existing notes when the answer is true.
  const bool had = has_index(c);
  if (auto r = checked(c.exec(kSchema)); !r) return tl::unexpected(r.error());
  return !had;
}

Result<void> put_person(sql::Connection& c, int64_t note_id, const TextItems& items) {
  // The old rows go first: keys of a former name would otherwise still find the person, and the
  // plain INSERT below would collide on note_id.
  if (auto r = remove_person(c, note_id); !r) return r;
  {
    auto q = c.query("INSERT INTO name_index_entry(note_id, items) VALUES(?1, ?2)");
    if (!q) return tl::unexpected(io_error(q.error()));
    q->bind(1, note_id).bind_blob(2, encode_items(items));
    if (auto r = checked(q->run()); !r) return r;
  }
  for (const auto& [k, ns] : person_keys(items)) {
    auto q = c.query("INSERT INTO name_index_key(key, ns, note_id) VALUES(?1, ?2, ?3)");
    if (!q) return tl::unexpected(io_error(q.error()));
    q->bind_blob(1, k).bind(2, static_cast<int64_t>(ns)).bind(3, note_id);
    if (auto r = checked(q->run()); !r) return r;
  }
  return {};
}

Result<void> remove_person(sql::Connection& c, int64_t note_id) {
  // Keys go before the entry they refer to, so the result does not depend on cascading deletes
  // being enabled. A note without rows is no error, which matters because non-Person notes are
  // sent here too.
  for (const char* text : {"DELETE FROM name_index_key WHERE note_id = ?1",
                           "DELETE FROM name_index_entry WHERE note_id = ?1"}) {
    auto q = c.query(text);
    if (!q) return tl::unexpected(io_error(q.error()));
    q->bind(1, note_id);
    if (auto r = checked(q->run()); !r) return r;
  }
  return {};
}

Result<std::vector<FoundPerson>> find_persons(sql::Connection& c, std::string_view key_lower,
                                              uint32_t ns_mask) {
  std::vector<FoundPerson> found;
  // An unknown namespace has mask 0 and so finds nobody.
  if (key_lower.empty() || ns_mask == 0) return found;
  auto q = c.query(
      "SELECT e.note_id, e.items FROM name_index_key k"
      " JOIN name_index_entry e ON e.note_id = k.note_id"
      " WHERE k.key = ?1 AND (k.ns & ?2) != 0 ORDER BY k.note_id");
  if (!q) {
    // Checked only after the query fails, so a normal lookup does not pay for it.
    if (!has_index(c)) return found;
    return tl::unexpected(io_error(q.error()));
  }
  q->bind_blob(1, key_lower).bind(2, static_cast<int64_t>(ns_mask));
  for (;;) {
    auto row = q->step();
    if (!row) return tl::unexpected(io_error(row.error()));
    if (!*row) break;
    auto items = decode_items(q->column_text(1));
    if (!items) return fail(kDirectoryIo, "a name index entry does not decode");
    found.push_back(FoundPerson{q->column_int64(0), std::move(*items)});
  }
  return found;
}

}  // namespace jurix::names
