#pragma once
// Searching a database: every live note of the classes asked for (profile notes aside), in note
// ID order, restricted to a view's selection when one is named, each asked whether it matches
// the formula.
//
// The notes are read in batches; the file's lock is held only while a batch is read, never while
// the caller's function runs, so that function may use the database itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "formula/formula.hpp"
#include "store/jdb.hpp"

namespace jurix::store {

// Item values of a note as formulas see them (locked sealed items are absent).
class NoteItems : public formula::ItemSource {
 public:
  explicit NoteItems(const Note& n) : note_(n) {}
  std::optional<std::vector<std::string>> text_values(std::string_view name) const override;

 private:
  const Note& note_;
};

// Called per candidate note with whether it matched; a non-zero answer ends the search and is
// its result.
using SearchVisitor = std::function<JSTATUS(const Note& note, bool matched)>;

// view: a view name, or empty for none (kNoSuchView when the database has no such view).
// formula: none selects every candidate.
Result<JSTATUS> search(DbFile& db, const formula::Formula* selection, std::string_view view,
                       uint16_t class_mask, const formula::EvalContext& context, const SearchVisitor& visit);

// The status a compile error gives at the C boundary.
JSTATUS compile_status(const formula::CompileError& e);

}  // namespace jurix::store
