/*
 * Stores a database as one SQLite file and gives access to its information, ACL and notes. Each
 * DbFile owns a connection, and its public instance methods take lock_ around their use of it.
 * Changes run inside a transaction that is committed last, after the indexers have been told, so
 * an early return leaves the file as it was. Notes are read in two steps, the row and then its
 * items, and sealed items come back locked with their ciphertext. The helpers in the unnamed
 * namespace take no lock and leave transactions to their callers.
 */
#include "store/jdb.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/charset.hpp"
#include "store/codes.hpp"
#include "text/lower_case.hpp"

namespace jurix::store {

namespace {

// DbFile::create writes this value and DbFile::open demands it, so changing it makes existing
// files unreadable to this code.
constexpr const char* kFormat = "1";

// AUTOINCREMENT keeps an ID from being given out again. The profile index wraps the user in ifnull
// because SQLite treats NULLs in a unique index as different, which would let two profiles without
// a user share a name. Both partial indexes on form and class leave deleted notes out. NOCASE
// folds ASCII letters only.
constexpr const char* kSchema = R"sql(
CREATE TABLE dbinfo (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  unid BLOB NOT NULL UNIQUE,
  oid BLOB NOT NULL,
  class INTEGER NOT NULL,
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  form TEXT COLLATE NOCASE,
  profile_name TEXT COLLATE NOCASE,
  profile_user TEXT COLLATE NOCASE
);
CREATE INDEX notes_form ON notes(form) WHERE deleted = 0;
CREATE INDEX notes_class ON notes(class) WHERE deleted = 0;
CREATE UNIQUE INDEX notes_profile ON notes(profile_name, ifnull(profile_user, ''))
  WHERE profile_name IS NOT NULL AND deleted = 0;
CREATE TABLE items (
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  sealed INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (note_id, ordinal)
) WITHOUT ROWID;
CREATE TABLE acl (
  ordinal INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  level INTEGER NOT NULL,
  flags INTEGER NOT NULL
);
)sql";

// The order is a contract: note_from_row reads these columns by position, and load tests column 5
// for deletion.
constexpr const char* kNoteColumns =
    "id, oid, class, created, modified, deleted, profile_name, profile_user";

// An SQL failure as a store status: a file that SQLite does not take for a database is not one of
// ours; anything else is an I/O failure of the file.
CoreError sql_error(sql::Connection& c, const std::string& message) {
  // The low byte is the primary result code. SQLite reports the latest failure on the connection,
  // so this must run before another statement is executed on it.
  int code = sqlite3_extended_errcode(c.raw()) & 0xff;
  JSTATUS status = (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) ? kDbNotJdb : kDbIo;
  return CoreError(status, message);
}

template <class T>
tl::unexpected<CoreError> sql_fail(sql::Connection& c, const sql::Result<T>& r) {
  return tl::unexpected(sql_error(c, r.error()));
}

// This is a macro because it has to return from the calling function. The expression is evaluated
// once, and its failure is turned into a store status while the connection still holds the error
// code.
#define SQL_TRY(conn, expr)                                   \
  do {                                                         \
    auto sql_try_ = (expr);                                    \
    if (!sql_try_) return sql_fail((conn), sql_try_);          \
  } while (0)

Result<sql::Query> query(sql::Connection& c, const std::string& text) {
  auto q = c.query(text);
  if (!q) return sql_fail(c, q);
  return std::move(*q);
}

// True means a row is ready to read, false that the query is finished; SQL failures are kept apart
// as errors.
Result<bool> step(sql::Connection& c, sql::Query& q) {
  auto r = q.step();
  if (!r) return sql_fail(c, r);
  return *r;
}

Note note_from_row(const sql::Query& q) {
  Note n;
  n.id = static_cast<uint32_t>(q.column_int64(0));
  n.oid = Oid::from_bytes(q.column_text(1));
  n.note_class = static_cast<uint16_t>(q.column_int64(2));
  n.created = q.column_int64(3);
  n.modified = q.column_int64(4);
  n.deleted = q.column_int64(5) != 0;
  // NULL stays an absent optional, distinct from an empty string; insert_note and the unique index
  // treat the two as equal for the user.
  if (!q.column_is_null(6)) n.profile_name = q.column_text(6);
  if (!q.column_is_null(7)) n.profile_user = q.column_text(7);
  return n;
}

// Items are appended in ordinal order, so the note should arrive with an empty list.
Result<void> load_items(sql::Connection& c, Note& n) {
  auto q = query(c, "SELECT name, type, flags, sealed, value FROM items WHERE note_id = ? ORDER BY ordinal");
  if (!q) return tl::unexpected(q.error());
  q->bind(1, static_cast<int64_t>(n.id));
  for (;;) {
    auto row = step(c, *q);
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    Item i;
    i.name = q->column_text(0);
    i.type = static_cast<uint16_t>(q->column_int64(1));
    i.flags = static_cast<uint16_t>(q->column_int64(2));
    // The sealed state has its own column and is put back into the flags here. The stored bytes go
    // to `cipher`, and `value` stays empty until the note is decrypted.
    if (q->column_int64(3) != 0) {
      i.flags |= kFlagSealed;
      i.locked = true;
      i.cipher = q->column_text(4);
    } else {
      i.value = q->column_text(4);
    }
    n.items.push_back(std::move(i));
  }
  return {};
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success; any other result means the buffer must not be used.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail(kDbIo, "no random source");
  return out;
}

// Inserts the key or overwrites its value, so create and set_info can share it.
Result<void> put_info(sql::Connection& c, std::string_view key, std::string_view value) {
  auto q = query(c, "INSERT INTO dbinfo (key, value) VALUES (?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!q) return tl::unexpected(q.error());
  q->bind(1, key).bind_blob(2, value);
  SQL_TRY(c, q->run());
  return {};
}

// Replaces the whole list, numbering entries from 0 in the order given. It needs the caller's
// transaction: without one, a failure halfway would leave the ACL partly written.
Result<void> write_acl(sql::Connection& c, const std::vector<AclEntry>& entries) {
  SQL_TRY(c, c.exec("DELETE FROM acl"));
  int64_t ordinal = 0;
  for (const auto& e : entries) {
    auto ins = query(c, "INSERT INTO acl (ordinal, name, level, flags) VALUES (?, ?, ?, ?)");
    if (!ins) return tl::unexpected(ins.error());
    ins->bind(1, ordinal++).bind(2, e.name).bind(3, static_cast<int64_t>(e.level)).bind(4, static_cast<int64_t>(e.flags));
    auto r = ins->run();
    if (!r) {
      // The name column is unique without regard to ASCII case, so "Editors" and "EDITORS" collide
      // here. The extended code for a unique violation, 2067, masked with 0xff is 19,
      // SQLITE_CONSTRAINT.
      if ((sqlite3_extended_errcode(c.raw()) & 0xff) == SQLITE_CONSTRAINT)
        return fail(kAclDuplicate, fmt::format("the ACL names \"{}\" twice", e.name));
      return sql_fail(c, r);
    }
  }
  return {};
}

// Writes the items of a note that already has its row: sealed values are encrypted afresh unless
// they were never decrypted, in which case their stored ciphertext is kept as it was.
Result<void> write_items(sql::Connection& c, const Note& n, const SealKey* key) {
  // The items are rewritten in full, not compared with the old ones, so removed and reordered
  // items need no special handling. For a new note this deletes nothing.
  auto del = query(c, "DELETE FROM items WHERE note_id = ?");
  if (!del) return tl::unexpected(del.error());
  del->bind(1, static_cast<int64_t>(n.id));
  SQL_TRY(c, del->run());
  int64_t ordinal = 0;
  for (const auto& i : n.items) {
    std::string stored;
    if (i.sealed()) {
      if (i.locked) {
        stored = i.cipher;
      } else {
        // save fetches a key whenever an unlocked sealed item exists, and insert_copies passes
        // none because the items it gets are still locked.
        if (!key) return fail(kSealKey, "no sealing key");
        auto s = key->seal(i.value, i.type);
        if (!s) return tl::unexpected(s.error());
        stored = std::move(*s);
      }
    }
    auto q = query(c, "INSERT INTO items (note_id, ordinal, name, type, flags, sealed, value) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!q) return tl::unexpected(q.error());
    // The sealed bit is taken out of the flags and kept in its own column: a sealed summary item
    // is stored with flags 4 and sealed 1, and load_items joins them again.
    q->bind(1, static_cast<int64_t>(n.id))
        .bind(2, ordinal++)
        .bind(3, i.name)
        .bind(4, static_cast<int64_t>(i.type))
        .bind(5, static_cast<int64_t>(i.flags & ~kFlagSealed))
        .bind(6, static_cast<int64_t>(i.sealed() ? 1 : 0))
        .bind_blob(7, i.sealed() ? std::string_view(stored) : std::string_view(i.value));
    SQL_TRY(c, q->run());
  }
  return {};
}

void bind_optional(sql::Query& q, int pos, const std::optional<std::string>& v) {
  if (v)
    q.bind(pos, *v);
  else
    q.bind_null(pos);
}

// Deleted notes count too, since their rows keep the UNID and the column is unique. Pass 0 as
// `except_id` for a new note, as no stored note has that ID. False can also mean the query failed,
// so callers must look at `error` afterwards.
bool unid_taken(sql::Connection& c, std::string_view unid, uint32_t except_id, Result<void>& error) {
  auto q = query(c, "SELECT id FROM notes WHERE unid = ?");
  if (!q) {
    error = tl::unexpected(q.error());
    return false;
  }
  q->bind_blob(1, unid);
  auto row = step(c, *q);
  if (!row) {
    error = tl::unexpected(row.error());
    return false;
  }
  return *row && static_cast<uint32_t>(q->column_int64(0)) != except_id;
}

// Adds a note row (with its own ID when keep_id) and its items. The caller holds a transaction.
Result<void> insert_note(sql::Connection& c, Note& n, bool keep_id, const SealKey* key) {
  Result<void> err;
  if (unid_taken(c, n.oid.unid(), 0, err))
    return fail(kUnidExists, fmt::format("a note with the UNID {} exists", unid_hex(n.oid.unid())));
  if (!err) return err;
  if (n.profile_name) {
    // The unique index would refuse a second profile as well, but only as a general SQL failure;
    // asking first gives the caller kProfileExists.
    auto q = query(c, "SELECT id FROM notes WHERE profile_name = ? AND ifnull(profile_user, '') = ? AND deleted = 0");
    if (!q) return tl::unexpected(q.error());
    q->bind(1, *n.profile_name).bind(2, n.profile_user.value_or(""));
    auto row = step(c, *q);
    if (!row) return tl::unexpected(row.error());
    if (*row) return fail(kProfileExists, "the profile note exists");
  }
  // The ID is parameter 10 so that positions 1 to 8 mean the same in both statements and the binds
  // below serve either.
  auto q = query(c, keep_id ? "INSERT INTO notes (id, unid, oid, class, created, modified, deleted, form, "
                              "profile_name, profile_user) VALUES (?10, ?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)"
                            : "INSERT INTO notes (unid, oid, class, created, modified, deleted, form, "
                              "profile_name, profile_user) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)");
  if (!q) return tl::unexpected(q.error());
  q->bind_blob(1, n.oid.unid())
      .bind_blob(2, n.oid.bytes())
      .bind(3, static_cast<int64_t>(n.note_class))
      .bind(4, n.created)
      .bind(5, n.modified);
  // The form is copied out of the items into its own column, which lets ids_with_form search
  // without reading items.
  bind_optional(*q, 6, n.form());
  bind_optional(*q, 7, n.profile_name);
  bind_optional(*q, 8, n.profile_user);
  if (keep_id) q->bind(10, static_cast<int64_t>(n.id));
  SQL_TRY(c, q->run());
  int64_t id = c.last_insert_rowid();
  // The row is already inserted at this point, so refusing an ID above 2147483647 relies on the
  // caller returning without a commit.
  if (id <= 0 || id > static_cast<int64_t>(kMaxNoteId)) return fail(kDbIo, "the database has run out of note IDs");
  // The ID has to be set before write_items, which files the items under it.
  n.id = static_cast<uint32_t>(id);
  return write_items(c, n, key);
}

// Stops at the first indexer that fails; the caller then returns without committing, so the note
// and its index rows are kept or dropped together.
Result<void> run_saved(sql::Connection& c, const std::vector<std::shared_ptr<NoteIndexer>>& ix, const Note& n) {
  for (const auto& i : ix)
    if (auto r = i->saved(c, n); !r) return r;
  return {};
}

}  // namespace

DbFile::DbFile(std::filesystem::path path, std::unique_ptr<sql::Connection> conn)
    : path_(std::move(path)), conn_(std::move(conn)) {}

DbFile::~DbFile() = default;

Result<std::shared_ptr<DbFile>> DbFile::open(const std::filesystem::path& file) {
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st))
    return fail(kDbNotFound, fmt::format("no database at {}", file.string()));
  // A directory, for example, is turned away here, before SQLite is asked to open it.
  if (!std::filesystem::is_regular_file(st))
    return fail(kDbNotJdb, fmt::format("{} is not a database file", file.string()));
  auto conn = sql::Connection::open(file, false);
  if (!conn) {
    // The pragmas at open are the first reads of the file.
    bool not_db = conn.error().find("not a database") != std::string::npos;
    return fail(not_db ? kDbNotJdb : kDbIo, conn.error());
  }
  std::shared_ptr<DbFile> db(new DbFile(file, std::move(*conn)));
  auto& c = *db->conn_;
  {
    auto q = c.query("SELECT value FROM dbinfo WHERE key = 'format'");
    // This bypasses the query helper on purpose of status: a valid SQLite file without a dbinfo
    // table fails with a general SQL error, which the helper would report as kDbIo.
    if (!q) return fail(kDbNotJdb, fmt::format("{} is not a database of this library", file.string()));
    auto row = q->step();
    if (!row) return sql_fail(c, row);
    if (!*row || q->column_text(0) != kFormat)
      return fail(kDbNotJdb, fmt::format("{} has an unknown format", file.string()));
  }
  // The block above has ended its query by now, so the indexers get a connection with no read in
  // progress.
  if (auto r = db->prepare_indexers(); !r) return tl::unexpected(r.error());
  return db;
}

// Runs before the DbFile is handed to a caller, so it takes no lock. The indexers that apply are
// remembered in registration order, which is also the order in which they hear of each change.
Result<void> DbFile::prepare_indexers() {
  for (auto& i : indexers()) {
    auto r = i->prepare(*conn_, path_);
    if (!r) return tl::unexpected(r.error());
    if (*r) indexers_.push_back(i);
  }
  return {};
}

Result<std::shared_ptr<DbFile>> DbFile::create(const std::filesystem::path& file, DbInfo info,
                                               const std::vector<AclEntry>& acl) {
  // Claim the name first: O_EXCL makes two creators of one path see one winner, and the file is
  // private before SQLite writes to it.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return fail(kDbExists, fmt::format("{} exists", file.string()));
    if (err == ENOENT || err == ENOTDIR) return fail(kBadPath, fmt::format("no directory for {}", file.string()));
    return fail(kDbIo, fmt::format("cannot create {}: {}", file.string(), std::strerror(err)));
  }
  ::close(fd);
  // Once the name is claimed, each failure has to go through here; a leftover file would make the
  // next attempt end in kDbExists.
  auto cleanup = [&](CoreError e) -> Result<std::shared_ptr<DbFile>> {
    (void)remove_files(file);
    return tl::unexpected(std::move(e));
  };
  auto conn = sql::Connection::open(file, false);
  if (!conn) return cleanup(CoreError(kDbIo, conn.error()));
  std::shared_ptr<DbFile> db(new DbFile(file, std::move(*conn)));
  auto& c = *db->conn_;
  auto identity = random_bytes(16);
  if (!identity) return cleanup(identity.error());
  // Whatever identity the caller passed is replaced, so each new file gets its own 16 random
  // bytes.
  info.identity = *identity;
  {
    auto tx = sql::Transaction::begin(c);
    if (!tx) return cleanup(sql_error(c, tx.error()));
    if (auto r = c.exec(kSchema); !r) return cleanup(sql_error(c, r.error()));
    // These keys must match the ones info() looks for; "format" is read by open instead.
    for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"format", kFormat},
                        {"identity", info.identity},
                        {"title", info.title},
                        {"categories", info.categories},
                        {"template", info.is_template ? "1" : "0"},
                        {"template_name", info.template_name}})
      if (auto r = put_info(c, k, v); !r) return cleanup(r.error());
    std::vector<AclEntry> entries = acl;
    bool has_default = false;
    for (const auto& e : entries) has_default |= charset::ascii_iequal(e.name, kDefaultAclEntry);
    // A list without a default entry gets one at author level. Placed at the front it takes
    // ordinal 0, so an empty ACL ends up with this single entry.
    if (!has_default) entries.insert(entries.begin(), AclEntry{kDefaultAclEntry, kAuthor, 0});
    if (auto r = write_acl(c, entries); !r) return cleanup(r.error());
    if (auto r = tx->commit(); !r) return cleanup(sql_error(c, r.error()));
  }
  // Indexers expect to be prepared outside a transaction, which is why this follows the commit and
  // the end of its block.
  if (auto r = db->prepare_indexers(); !r) return cleanup(r.error());
  return db;
}

// The side files are removed even when the main file is already gone, because a log left behind
// could be taken up by a new database of the same name. Failures on them are ignored; the result
// speaks for the main file.
Result<void> DbFile::remove_files(const std::filesystem::path& file) {
  std::error_code ec;
  bool removed = std::filesystem::remove(file, ec);
  if (ec) return fail(kDbIo, fmt::format("cannot delete {}: {}", file.string(), ec.message()));
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(file.string() + suffix, ignored);
  }
  if (!removed) return fail(kDbNotFound, fmt::format("no database at {}", file.string()));
  return {};
}

// Keys it does not know, "format" among them, are passed over, and a missing key leaves the field
// at its default.
Result<DbInfo> DbFile::info() {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto q = query(c, "SELECT key, value FROM dbinfo");
  if (!q) return tl::unexpected(q.error());
  DbInfo info;
  for (;;) {
    auto row = step(c, *q);
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    std::string key = q->column_text(0), value = q->column_text(1);
    if (key == "title") info.title = value;
    else if (key == "categories") info.categories = value;
    else if (key == "template_name") info.template_name = value;
    else if (key == "identity") info.identity = value;
    else if (key == "template") info.is_template = value == "1";
  }
  return info;
}

// The identity is not written, so it stays what create made it even if the caller's copy differs.
Result<void> DbFile::set_info(const DbInfo& info) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return sql_fail(c, tx);
  for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"title", info.title},
                      {"categories", info.categories},
                      {"template", info.is_template ? "1" : "0"},
                      {"template_name", info.template_name}})
    if (auto r = put_info(c, k, v); !r) return r;
  SQL_TRY(c, tx->commit());
  return {};
}

Result<std::vector<AclEntry>> DbFile::acl() {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto q = query(c, "SELECT name, level, flags FROM acl ORDER BY ordinal");
  if (!q) return tl::unexpected(q.error());
  std::vector<AclEntry> out;
  for (;;) {
    auto row = step(c, *q);
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    out.push_back(AclEntry{q->column_text(0), static_cast<uint16_t>(q->column_int64(1)),
                           static_cast<uint16_t>(q->column_int64(2))});
  }
  return out;
}

// Replaces the ACL as a whole. A duplicate name returns before the commit, which keeps the
// previous list. Unlike create, this adds no default entry.
Result<void> DbFile::set_acl(const std::vector<AclEntry>& entries) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return sql_fail(c, tx);
  if (auto r = write_acl(c, entries); !r) return r;
  SQL_TRY(c, tx->commit());
  return {};
}

Result<Note> DbFile::load(uint32_t id) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto q = query(c, fmt::format("SELECT {} FROM notes WHERE id = ?", kNoteColumns));
  if (!q) return tl::unexpected(q.error());
  q->bind(1, static_cast<int64_t>(id));
  auto row = step(c, *q);
  if (!row) return tl::unexpected(row.error());
  // A deleted note keeps its row but is reported just like an ID that never existed.
  if (!*row || q->column_int64(5) != 0) return fail(JERR_INVALID_NOTE, fmt::format("no note {}", id));
  Note n = note_from_row(*q);
  if (auto r = load_items(c, n); !r) return tl::unexpected(r.error());
  return n;
}

// Inserts the note when its ID is 0 and otherwise updates the existing row, then rewrites its
// items and tells the indexers, all in one transaction.
Result<void> DbFile::save(Note& note, const KeySource& key_source) {
  // The key comes first, outside the file's lock: it may have to be made.
  std::shared_ptr<const SealKey> key;
  for (const auto& i : note.items) {
    // One unlocked sealed item is enough to need the key. A note whose sealed items are all still
    // locked is saved without one, because their ciphertext is written back unchanged.
    if (i.sealed() && !i.locked) {
      if (!key_source) return fail(kSealKey, "no sealing key");
      auto k = key_source();
      if (!k) return tl::unexpected(k.error());
      key = *k;
      break;
    }
  }
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  // The note is changed only once the write is committed, so a failed save leaves it as it was.
  Note n = note;
  int64_t now = now_micros();
  // A UNID set by the caller is kept; just a zero one is replaced.
  if (n.oid.unid_is_zero()) n.oid = Oid::fresh(now);
  // Each successful save moves the sequence on by one, so a note loaded at 3 is stored as 4. The
  // sequence time and modification time share one clock reading and so agree.
  n.oid.set_sequence(n.oid.sequence() + 1);
  n.oid.set_sequence_time(now);
  n.modified = now;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return sql_fail(c, tx);
  if (n.id == 0) {
    n.created = now;
    if (auto r = insert_note(c, n, false, key.get()); !r) return r;
  } else {
    {
      auto q = query(c, "SELECT deleted FROM notes WHERE id = ?");
      if (!q) return tl::unexpected(q.error());
      q->bind(1, static_cast<int64_t>(n.id));
      auto row = step(c, *q);
      if (!row) return tl::unexpected(row.error());
      // Without this check a note loaded earlier and removed since would have its items written
      // under a deleted row.
      if (!*row || q->column_int64(0) != 0) return fail(JERR_INVALID_NOTE, fmt::format("no note {}", n.id));
    }
    Result<void> err;
    // The note's own row is excepted, since it normally holds this very UNID.
    if (unid_taken(c, n.oid.unid(), n.id, err))
      return fail(kUnidExists, fmt::format("a note with the UNID {} exists", unid_hex(n.oid.unid())));
    if (!err) return err;
    {
    // The created column is left out, so an update keeps the time stored at insertion.
    auto up = query(c, "UPDATE notes SET unid = ?, oid = ?, class = ?, modified = ?, form = ?, "
                       "profile_name = ?, profile_user = ? WHERE id = ?");
    if (!up) return tl::unexpected(up.error());
    up->bind_blob(1, n.oid.unid()).bind_blob(2, n.oid.bytes()).bind(3, static_cast<int64_t>(n.note_class)).bind(4, n.modified);
    bind_optional(*up, 5, n.form());
    bind_optional(*up, 6, n.profile_name);
    bind_optional(*up, 7, n.profile_user);
    up->bind(8, static_cast<int64_t>(n.id));
    SQL_TRY(c, up->run());
    }
    if (auto r = write_items(c, n, key.get()); !r) return r;
  }
  // The indexers come after the items and before the commit: they see the final ID, and their rows
  // share the note's fate.
  if (auto r = run_saved(c, indexers_, n); !r) return r;
  SQL_TRY(c, tx->commit());
  // Just these fields are copied back. The caller's items are not touched, so values it has
  // decrypted remain readable.
  note.id = n.id;
  note.oid = n.oid;
  note.created = n.created;
  note.modified = n.modified;
  return {};
}

// Marks the row as deleted instead of dropping it, so the ID and UNID stay taken and the dump can
// still list the note.
Result<void> DbFile::remove(uint32_t id) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return sql_fail(c, tx);
  auto q = query(c, "UPDATE notes SET deleted = 1, modified = ?, form = NULL WHERE id = ? AND deleted = 0");
  if (!q) return tl::unexpected(q.error());
  q->bind(1, now_micros()).bind(2, static_cast<int64_t>(id));
  SQL_TRY(c, q->run());
  // The count belongs to the latest change, so it must be read before the items are deleted. Zero
  // means there is no live note, which is also the answer to removing the same note twice.
  if (c.changes() == 0) return fail(JERR_INVALID_NOTE, fmt::format("no note {}", id));
  // The foreign key's cascade does not help here, because the note row itself is not deleted.
  auto del = query(c, "DELETE FROM items WHERE note_id = ?");
  if (!del) return tl::unexpected(del.error());
  del->bind(1, static_cast<int64_t>(id));
  SQL_TRY(c, del->run());
  for (const auto& i : indexers_)
    if (auto r = i->removed(c, id); !r) return r;
  SQL_TRY(c, tx->commit());
  return {};
}

// An empty user finds the profile stored without a user. No match is a success holding an empty
// optional; an error means the query failed.
Result<std::optional<uint32_t>> DbFile::find_profile(std::string_view name, std::string_view user) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto q = query(c, "SELECT id FROM notes WHERE profile_name = ? AND ifnull(profile_user, '') = ? AND deleted = 0");
  if (!q) return tl::unexpected(q.error());
  q->bind(1, name).bind(2, user);
  auto row = step(c, *q);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(q->column_int64(0)));
}

// Reads live notes other than profiles in pages: pass the last ID received as `after` to continue.
// With notes 3, 5 and 9, after 3 and limit 1 gives 5. The mask takes several classes at once, so
// 0x000c selects forms and views.
Result<std::vector<Note>> DbFile::candidates(uint32_t after, uint16_t class_mask, size_t limit) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  std::vector<Note> out;
  {
    auto q = query(c, fmt::format("SELECT {} FROM notes WHERE id > ? AND deleted = 0 AND profile_name IS NULL "
                                  "AND (class & ?) != 0 ORDER BY id LIMIT ?",
                                  kNoteColumns));
    if (!q) return tl::unexpected(q.error());
    q->bind(1, static_cast<int64_t>(after)).bind(2, static_cast<int64_t>(class_mask)).bind(3, static_cast<int64_t>(limit));
    for (;;) {
      auto row = step(c, *q);
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      out.push_back(note_from_row(*q));
    }
  }
  // Items are loaded once the row query's block has closed, so the two reads do not overlap on the
  // connection.
  for (auto& n : out)
    if (auto r = load_items(c, n); !r) return tl::unexpected(r.error());
  return out;
}

// The comparison uses the column's NOCASE collation, so "memo" also finds notes whose form is
// "Memo".
Result<std::vector<uint32_t>> DbFile::ids_with_form(std::string_view form) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto q = query(c, "SELECT id FROM notes WHERE form = ? AND deleted = 0 ORDER BY id");
  if (!q) return tl::unexpected(q.error());
  q->bind(1, form);
  std::vector<uint32_t> out;
  for (;;) {
    auto row = step(c, *q);
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    out.push_back(static_cast<uint32_t>(q->column_int64(0)));
  }
  return out;
}

// Finds a view by any of the values in its $TITLE and returns its selection formula. Titles are
// compared in lower case here, not in SQL, because they live in the encoded item values. If
// several views match, the lowest ID wins.
Result<std::optional<std::string>> DbFile::view_formula(std::string_view name) {
  std::vector<Note> views;
  {
    std::lock_guard lock(lock_);
    auto& c = *conn_;
    auto q = query(c, fmt::format("SELECT {} FROM notes WHERE class = ? AND deleted = 0 ORDER BY id", kNoteColumns));
    if (!q) return tl::unexpected(q.error());
    q->bind(1, static_cast<int64_t>(kClassView));
    for (;;) {
      auto row = step(c, *q);
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      views.push_back(note_from_row(*q));
    }
    for (auto& v : views)
      if (auto r = load_items(c, v); !r) return tl::unexpected(r.error());
  }
  // The matching works on copies, so lock_ is already released.
  const std::string wanted = text::lower_case(name);
  for (const auto& v : views) {
    const Item* title = v.find("$TITLE");
    auto names = title ? text_values(*title) : std::nullopt;
    // A view whose title is missing or cannot be read is skipped and does not fail the search.
    if (!names) continue;
    for (const auto& n : *names) {
      if (text::lower_case(n) != wanted) continue;
      const Item* f = v.find("$Formula");
      auto formula = f ? text_values(*f) : std::nullopt;
      // A matching view without a readable formula gives "@True", so an empty result means that no
      // view has the name.
      return std::optional<std::string>(formula && !formula->empty() ? (*formula)[0] : std::string("@True"));
    }
  }
  return std::optional<std::string>();
}

// Deleted notes, when asked for, come without items, as remove has erased them.
Result<std::vector<Note>> DbFile::all_notes(bool with_deleted) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  std::vector<Note> out;
  {
    auto q = query(c, fmt::format("SELECT {} FROM notes ORDER BY id", kNoteColumns));
    if (!q) return tl::unexpected(q.error());
    for (;;) {
      auto row = step(c, *q);
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      Note n = note_from_row(*q);
      if (n.deleted && !with_deleted) continue;
      out.push_back(std::move(n));
    }
  }
  for (auto& n : out)
    if (!n.deleted)
      if (auto r = load_items(c, n); !r) return tl::unexpected(r.error());
  return out;
}

// Makes a new database from another one's title, categories, ACL and live notes, profiles
// included. The template fields keep their defaults and create supplies a new identity, so the
// copy is a database in its own right.
Result<std::shared_ptr<DbFile>> DbFile::create_from(DbFile& source, const std::filesystem::path& file) {
  auto src_info = source.info();
  if (!src_info) return tl::unexpected(src_info.error());
  auto src_acl = source.acl();
  if (!src_acl) return tl::unexpected(src_acl.error());
  auto notes = source.all_notes(false);
  if (!notes) return tl::unexpected(notes.error());

  DbInfo info;
  info.title = src_info->title;
  info.categories = src_info->categories;
  auto db = create(file, info, *src_acl);
  if (!db) return db;
  auto copied = (*db)->insert_copies(*notes);
  if (!copied) {
    // Releasing the last pointer closes the connection before its files are deleted.
    db->reset();
    (void)remove_files(file);
    return tl::unexpected(copied.error());
  }
  return db;
}

// Writes all the notes in one transaction, so the copy gets either every one or none. The caller's
// vector is changed: its notes receive the new UNIDs and times.
Result<void> DbFile::insert_copies(std::vector<Note>& notes) {
  std::lock_guard lock(lock_);
  auto& c = *conn_;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return sql_fail(c, tx);
  int64_t now = now_micros();
  for (auto& n : notes) {
    // Copies are new notes: a fresh UNID each, and sealed values as they are (they were never
    // decrypted here, so no key is needed).
    n.oid = Oid::fresh(now);
    n.oid.set_sequence(1);
    n.created = now;
    n.modified = now;
    // Keeping the IDs gives each copy the number its note has in the source. The target was just
    // created, so they are free.
    if (auto r = insert_note(c, n, true, nullptr); !r) return r;
    if (auto r = run_saved(c, indexers_, n); !r) return r;
  }
  SQL_TRY(c, tx->commit());
  return {};
}

// Takes no lock, as it works on a bare connection that the caller already controls; an indexer can
// call it from prepare. Holding one loaded note at a time keeps memory use small in a large
// database.
Result<void> for_each_note(sql::Connection& c, const std::function<Result<void>(const Note&)>& fn) {
  // IDs first, then one note at a time: the callback may use the connection itself.
  std::vector<uint32_t> ids;
  {
    auto q = query(c, "SELECT id FROM notes WHERE deleted = 0 ORDER BY id");
    if (!q) return tl::unexpected(q.error());
    for (;;) {
      auto row = step(c, *q);
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      ids.push_back(static_cast<uint32_t>(q->column_int64(0)));
    }
  }
  for (uint32_t id : ids) {
    Note n;
    {
      auto q = query(c, fmt::format("SELECT {} FROM notes WHERE id = ?", kNoteColumns));
      if (!q) return tl::unexpected(q.error());
      q->bind(1, static_cast<int64_t>(id));
      auto row = step(c, *q);
      if (!row) return tl::unexpected(row.error());
      // The callback may have changed the table since the IDs were collected, so a row that is
      // gone is skipped.
      if (!*row) continue;
      n = note_from_row(*q);
    }
    if (auto r = load_items(c, n); !r) return r;
    // The first failure from the callback ends the walk and is returned as it is.
    if (auto r = fn(n); !r) return r;
  }
  return {};
}

}  // namespace jurix::store
