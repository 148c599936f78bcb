#pragma once
// The name index of a directory database: what NAMELookup2 reads instead of scanning Person
// documents. It lives in names.jdb beside the store's own tables:
//
//   name_index_entry(note_id, items)    the Person's text items, as the lookup hands them out
//   name_index_key(key, ns, note_id)    one row per lower-cased name the person is known by, with
//                                       the namespaces (bit mask) that accept that key
//
// Every write of a Person document replaces its rows (put_person), every delete removes them; the
// rows of one person are written in the caller's transaction so the two tables never disagree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace jurix::names {

// A note's text items by name (UTF-8), as the store holds them.
struct TextItem {
  std::string name;
  std::vector<std::string> values;
};
using TextItems = std::vector<TextItem>;

inline constexpr uint32_t kNsUsers = 1;         // "$Users"
inline constexpr uint32_t kNsHighSecurity = 2;  // "($HIGH_SECURITY_AUTH)"

// The namespace bit of a namespace name, 0 for a namespace this directory does not have.
uint32_t namespace_bit(std::string_view ns);

// The keys of a person with the namespaces that accept each, lower-cased, without repeats.
std::vector<std::pair<std::string, uint32_t>> person_keys(const TextItems& items);

// Creates the two tables when absent; answers true when it made them.
Result<bool> ensure_schema(sql::Connection& c);
Result<void> put_person(sql::Connection& c, int64_t note_id, const TextItems& items);
Result<void> remove_person(sql::Connection& c, int64_t note_id);

struct FoundPerson {
  int64_t note_id = 0;
  TextItems items;
};
// The persons with `key_lower` in any namespace of `ns_mask`, in note ID order. A database
// without the index has no persons.
Result<std::vector<FoundPerson>> find_persons(sql::Connection& c, std::string_view key_lower,
                                              uint32_t ns_mask);

// Makes sure the store tells the index about every Person note written to a directory. The
// store asks the indexer about each database it opens; only names.jdb is a directory.
void register_indexer();

// The first value of an item (ASCII case-insensitive name), or null.
const TextItem* find_item(const TextItems& items, std::string_view name);

}  // namespace jurix::names
