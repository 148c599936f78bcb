/*
 * Walks a database's candidate notes in batches and hands them to a visitor together with the
 * formula's answer. A named view is looked up and compiled before any note is read, so a bad view
 * fails early; NoteItems then lets both formulas read a note's items.
 */
#include "store/search.hpp"

#include "store/codes.hpp"

namespace jurix::store {

namespace {
// Notes read per batch: enough to make the lock and query cost small per note, few enough to keep
// a search of a large database small in memory.
constexpr size_t kBatch = 256;
}  // namespace

std::optional<std::vector<std::string>> NoteItems::text_values(std::string_view name) const {
  const Item* item = note_.find(name);
  if (!item) return std::nullopt;
  return store::text_values(*item);
}

JSTATUS compile_status(const formula::CompileError& e) {
  switch (e.kind) {
    case formula::ErrorKind::UnknownFunction: return kFormulaFunction;
    case formula::ErrorKind::UnterminatedConstant: return kFormulaUnterminated;
    case formula::ErrorKind::TooLong:
    case formula::ErrorKind::TooDeep: return kFormulaTooLarge;
    case formula::ErrorKind::DamagedBlock: return kNotFormula;
    case formula::ErrorKind::Syntax: break;
  }
  return kFormulaSyntax;
}

Result<JSTATUS> search(DbFile& db, const formula::Formula* selection, std::string_view view,
                       uint16_t class_mask, const formula::EvalContext& context, const SearchVisitor& visit) {
  std::optional<formula::Formula> view_selection;
  if (!view.empty()) {
    auto text = db.view_formula(view);
    if (!text) return tl::unexpected(text.error());
    if (!*text) return fail(kNoSuchView, "no such view");
    auto compiled = formula::compile(**text);
    if (!compiled) return fail(compile_status(compiled.error()), "the view's formula does not compile");
    view_selection = std::move(*compiled);
  }
  // Tested after the view, so an unknown view is an error even when no class is asked for.
  if (class_mask == 0) return JSTATUS{0};
  uint32_t after = 0;
  for (;;) {
    auto batch = db.candidates(after, class_mask, kBatch);
    if (!batch) return tl::unexpected(batch.error());
    if (batch->empty()) return JSTATUS{0};
    for (const Note& n : *batch) {
      NoteItems items(n);
      // A note outside the view is skipped without a visit, whereas one that fails the selection
      // is still visited, with matched false.
      if (view_selection && !view_selection->matches(items, context)) continue;
      bool matched = !selection || selection->matches(items, context);
      if (JSTATUS s = visit(n, matched)) return s;
    }
    // The position is a note ID and not a count, so notes the visitor removes do not shift the
    // next batch.
    after = batch->back().id;
  }
}

}  // namespace jurix::store
