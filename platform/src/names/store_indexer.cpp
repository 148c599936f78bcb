// The name index's side of the store: every Person document written to a directory database
// goes into the index, every other note and every removed one out of it.

#include <memory>

#include "core/charset.hpp"
#include "names/directory_index.hpp"
#include "store/index_hook.hpp"
#include "store/jdb.hpp"

namespace jurix::names {
namespace {

// The index's side of the store: Person documents of the directory go in, everything else out.
class DirectoryIndexer final : public store::NoteIndexer {
 public:
  Result<bool> prepare(sql::Connection& conn, const std::filesystem::path& file) override {
    if (file.filename() != "names.jdb") return false;
    auto made = ensure_schema(conn);
    if (!made) return tl::unexpected(made.error());
    if (*made) {
      // A directory written before the index existed: fill it once from its notes.
      auto filled = store::for_each_note(conn, [&conn](const store::Note& n) {
        return saved_note(conn, n);
      });
      if (!filled) return tl::unexpected(filled.error());
    }
    return true;
  }
  Result<void> saved(sql::Connection& conn, const store::Note& note) override {
    return saved_note(conn, note);
  }
  Result<void> removed(sql::Connection& conn, uint32_t note_id) override {
    return remove_person(conn, note_id);
  }

 private:
  static Result<void> saved_note(sql::Connection& conn, const store::Note& note) {
    auto form = note.form();
    if (note.note_class != store::kClassDocument || !form || !charset::ascii_iequal(*form, "Person"))
      return remove_person(conn, note.id);
    TextItems items;
    for (const store::Item& it : note.items) {
      if (!it.readable() || it.sealed()) continue;
      auto values = store::text_values(it);
      if (!values || find_item(items, it.name)) continue;
      items.push_back(TextItem{it.name, std::move(*values)});
    }
    return put_person(conn, note.id, items);
  }
};

}  // namespace

void register_indexer() {
  static const bool once = [] {
    store::add_indexer(std::make_shared<DirectoryIndexer>());
    return true;
  }();
  (void)once;
}

// Programs that link the whole library get the indexer without asking.
[[maybe_unused]] static const bool kRegistered = (register_indexer(), true);

}  // namespace jurix::names
