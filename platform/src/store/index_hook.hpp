#pragma once
// Secondary index rows beside the notes of a database, kept in the same transaction as the notes
// they index. An area that needs to find notes by a key without scanning a database (the name
// lookups of the directory, for one) adds an indexer; every database file asks each indexer once
// per connection whether it applies, and from then on tells the ones that apply about every note
// it saves or removes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "store/note.hpp"

namespace jurix::store {

class NoteIndexer {
 public:
  virtual ~NoteIndexer() = default;

  // Called once per new connection, outside a transaction. Answers false when the indexer has no
  // business with this database; otherwise makes its tables when missing (and may fill them from
  // the notes with for_each_note of jdb.hpp).
  virtual Result<bool> prepare(sql::Connection& conn, const std::filesystem::path& file) = 0;

  // Inside the transaction that writes the note; a failure rolls the note back too. The note has
  // its ID, and locked (sealed, not decrypted) items have no value.
  virtual Result<void> saved(sql::Connection& conn, const Note& note) = 0;
  virtual Result<void> removed(sql::Connection& conn, uint32_t note_id) = 0;
};

// Adds an indexer for databases opened from now on (typically from a static registrar).
void add_indexer(std::shared_ptr<NoteIndexer> indexer);
std::vector<std::shared_ptr<NoteIndexer>> indexers();

}  // namespace jurix::store
