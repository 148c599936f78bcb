/*
 * Runs the queries and updates behind the control store, each on a connection leased for the
 * length of the call. Store::open brings the tables to the current schema on a connection of its
 * own before a Store exists, so the other methods take the tables for granted. A failed SQL step
 * leaves the method at once through the TRY_SQL macros, and work in an open transaction counts
 * only once its commit is reached. Methods that list or look up by name pass the stored owner to
 * proc::alive and ignore dead rows; deleting those is left to prune_dead and to create_queue,
 * which replaces a dead owner's queue.
 */
#include "control/control_store.hpp"

#include <chrono>
#include <set>
#include <utility>

#include "core/charset.hpp"
#include "core/datadir.hpp"

namespace jurix::control {
namespace {

// Kept in the file's user_version. A change to an existing table needs a higher number and an
// upgrade step in Store::open, because CREATE TABLE IF NOT EXISTS leaves a table that is already
// there as it is.
constexpr int kSchemaVersion = 2;

// Deletes name only the queue and rely on ON DELETE CASCADE for its messages, which SQLite carries
// out only on connections with foreign keys switched on. AUTOINCREMENT keeps message ids rising
// and never reused, so id order is arrival order. The value column of stats has no type, so a
// number, a time or a text is stored unconverted.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE,
  pid INTEGER NOT NULL,
  pstart INTEGER NOT NULL,
  started INTEGER NOT NULL,
  stop_requested INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS tasks_by_name ON tasks(name);
CREATE TABLE IF NOT EXISTS status_lines(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL,
  pstart INTEGER NOT NULL,
  updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS queues(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  pid INTEGER NOT NULL,
  pstart INTEGER NOT NULL,
  quota INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  queue INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
  body BLOB NOT NULL,
  put INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_queue ON messages(queue, id);
CREATE TABLE IF NOT EXISTS stats(
  facility TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  kind INTEGER NOT NULL,
  value,
  pid INTEGER NOT NULL,
  pstart INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY(facility, name, pid, pstart));
)sql";

// Version 1 kept one statistic row for all processes. Statistics are values of running processes,
// so the old rows are dropped rather than carried over.
const char* const kUpgradeFrom1 = "DROP TABLE IF EXISTS stats;";

// Wall-clock time, so that stamps written by different processes can be compared; it can step back
// when the system clock is set.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

tl::unexpected<CoreError> store_error(const sql::Error& e) {
  return fail(JERR_CONTROL_STORE, "control store: " + e);
}

// Unwraps a sql result inside a function answering Result<...>.
#define TRY_SQL(var, expr)                                  \
  auto var = (expr);                                        \
  if (!var) return store_error(var.error())

// The loop makes this a single statement that can follow an if without braces, as in Store::open.
// TRY_SQL declares a variable and expands to several statements, so it needs a block of its own.
#define TRY_SQL_VOID(expr)                                  \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return store_error(r_.error());                \
  } while (0)

// The start time must directly follow the pid in the SELECT list. Columns count from 0, so "id,
// pid, pstart" is read with pid_column 1.
proc::Identity identity_at(const sql::Query& q, int pid_column) {
  return proc::Identity{q.column_int64(pid_column), q.column_int64(pid_column + 1)};
}

}  // namespace

Store::Store(std::filesystem::path file) : pool_(std::move(file)) {}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir) {
  const auto file = data_dir / std::string(kFileName);
  // Comes before SQLite opens the file, and a refusal keeps its own status instead of becoming
  // JERR_CONTROL_STORE.
  if (auto ok = datadir::check_private_file(file); !ok) return tl::unexpected(ok.error());
  auto c = sql::Connection::open(file, true);
  if (!c) return store_error(c.error());
  auto& conn = **c;
  int64_t v = 0;
  {
    // The block ends the version query before the schema is written. A new database answers 0 and
    // gets the tables, 1 is upgraded, 2 is left alone and 3 is refused.
    TRY_SQL(version, conn.query("PRAGMA user_version"));
    TRY_SQL(row, version->step());
    v = *row ? version->column_int64(0) : 0;
  }
  if (v > kSchemaVersion)
    return fail(JERR_CONTROL_STORE, "control store: made by a newer version of the platform");
  // Only a new file takes a write here; opening an existing store stays a read.
  if (v < kSchemaVersion) {
    // Has to run before kSchema; otherwise the old stats table would still exist and CREATE TABLE
    // IF NOT EXISTS would keep its old columns.
    if (v == 1) TRY_SQL_VOID(conn.exec(kUpgradeFrom1));
    TRY_SQL_VOID(conn.exec(kSchema));
    TRY_SQL_VOID(conn.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)));
  }
  return std::unique_ptr<Store>(new Store(file));
}

// Callers hold the lease until they return, because their statements, transaction and
// last_insert_rowid all belong to that one connection.
Result<sql::Pool::Lease> Store::lease() {
  auto l = pool_.acquire();
  if (!l) return store_error(l.error());
  return std::move(*l);
}

// ----- tasks

Result<int64_t> Store::register_task(std::string_view name, const proc::Identity& who) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  // Names are not unique here: several tasks of one name get a row each, and request_stop reaches
  // all the live ones.
  TRY_SQL(q, (*c)->query("INSERT INTO tasks(name, pid, pstart, started) VALUES(?, ?, ?, ?)"));
  q->bind(1, name).bind(2, who.pid).bind(3, who.start).bind(4, now_us());
  TRY_SQL_VOID(q->run());
  // SQLite keeps this value per connection, so inserts made by other threads on their own leases
  // cannot change it.
  return (*c)->last_insert_rowid();
}

Result<void> Store::unregister_task(int64_t id) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  // Deleting an id that has no row still succeeds; the same holds for status lines and queues
  // below.
  TRY_SQL(q, (*c)->query("DELETE FROM tasks WHERE id = ?"));
  q->bind(1, id);
  TRY_SQL_VOID(q->run());
  return {};
}

Result<bool> Store::stop_requested(int64_t id) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(q, (*c)->query("SELECT stop_requested FROM tasks WHERE id = ?"));
  q->bind(1, id);
  TRY_SQL(row, q->step());
  // A task whose row is gone answers false, not an error.
  return *row && q->column_int64(0) != 0;
}

Result<void> Store::request_stop(std::string_view name) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  std::vector<int64_t> live;
  {
    // Collects the ids first, so that this SELECT is finished before the updates start on the same
    // connection.
    TRY_SQL(q, (*c)->query("SELECT id, pid, pstart FROM tasks WHERE name = ?"));
    q->bind(1, name);
    for (;;) {
      TRY_SQL(row, q->step());
      if (!*row) break;
      if (proc::alive(identity_at(*q, 1))) live.push_back(q->column_int64(0));
    }
  }
  if (live.empty()) return fail(JERR_TASK_NOT_RUNNING, "task " + std::string(name) + " is not running");
  for (int64_t id : live) {
    // A task that ends after the liveness check just matches no row here. Nothing in the store
    // sets the flag back to 0, so a request stands for as long as the row does.
    TRY_SQL(u, (*c)->query("UPDATE tasks SET stop_requested = 1 WHERE id = ?"));
    u->bind(1, id);
    TRY_SQL_VOID(u->run());
  }
  return {};
}

// ----- status lines

Result<int64_t> Store::create_status_line(std::string_view name, const proc::Identity& who) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(q, (*c)->query("INSERT INTO status_lines(name, pid, pstart, updated) VALUES(?, ?, ?, ?)"));
  q->bind(1, name).bind(2, who.pid).bind(3, who.start).bind(4, now_us());
  TRY_SQL_VOID(q->run());
  return (*c)->last_insert_rowid();
}

Result<void> Store::set_status_text(int64_t id, std::string_view text) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(q, (*c)->query("UPDATE status_lines SET text = ?, updated = ? WHERE id = ?"));
  q->bind(1, text).bind(2, now_us()).bind(3, id);
  TRY_SQL_VOID(q->run());
  return {};
}

Result<void> Store::delete_status_line(int64_t id) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(q, (*c)->query("DELETE FROM status_lines WHERE id = ?"));
  q->bind(1, id);
  TRY_SQL_VOID(q->run());
  return {};
}

Result<std::vector<StatusLineRow>> Store::live_status_lines() {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  std::vector<StatusLineRow> out;
  TRY_SQL(q, (*c)->query("SELECT name, text, pid, pstart FROM status_lines ORDER BY id"));
  for (;;) {
    TRY_SQL(row, q->step());
    if (!*row) break;
    // Dead rows are only skipped, so listing never writes.
    if (proc::alive(identity_at(*q, 2))) out.push_back({q->column_text(0), q->column_text(1)});
  }
  return out;
}

// ----- queues

Result<int64_t> Store::create_queue(std::string_view name, uint16_t quota, const proc::Identity& who) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  // Lookup, removal of a dead owner's queue and insert form one transaction, so a failure in
  // between does not cost the old row without making the new one.
  TRY_SQL(tx, sql::Transaction::begin(**c));
  std::optional<std::pair<int64_t, proc::Identity>> existing;
  {
    TRY_SQL(q, (*c)->query("SELECT id, pid, pstart FROM queues WHERE name = ?"));
    q->bind(1, name);
    TRY_SQL(row, q->step());
    if (*row) existing.emplace(q->column_int64(0), identity_at(*q, 1));
  }
  if (existing) {
    const proc::Identity& owner = existing->second;
    // A process cannot create its own queue a second time either; that also gives JERR_MQ_EXISTS.
    if (owner == who || proc::alive(owner))
      return fail(JERR_MQ_EXISTS, "queue " + std::string(name) + " is owned by running process " +
                                      std::to_string(owner.pid));
    // The old row must go before the insert because the name is UNIQUE.
    TRY_SQL(d, (*c)->query("DELETE FROM queues WHERE id = ?"));
    d->bind(1, existing->first);
    TRY_SQL_VOID(d->run());
  }
  {
    TRY_SQL(ins, (*c)->query(
                     "INSERT INTO queues(name, pid, pstart, quota, created) VALUES(?, ?, ?, ?, ?)"));
    ins->bind(1, name).bind(2, who.pid).bind(3, who.start).bind(4, int64_t{quota}).bind(5, now_us());
    TRY_SQL_VOID(ins->run());
  }
  const int64_t id = (*c)->last_insert_rowid();
  TRY_SQL_VOID(tx->commit());
  return id;
}

Result<int64_t> Store::find_live_queue(std::string_view name) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(q, (*c)->query("SELECT id, pid, pstart FROM queues WHERE name = ?"));
  q->bind(1, name);
  TRY_SQL(row, q->step());
  if (!*row) return fail(JERR_MQ_NOT_FOUND, "no queue " + std::string(name));
  if (!proc::alive(identity_at(*q, 1)))
    return fail(JERR_MQ_OWNER_GONE, "the owner of queue " + std::string(name) + " is not running");
  return q->column_int64(0);
}

Result<void> Store::delete_queue(int64_t id) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(q, (*c)->query("DELETE FROM queues WHERE id = ?"));
  q->bind(1, id);
  TRY_SQL_VOID(q->run());
  return {};
}

Result<void> Store::put(std::string_view name, std::string_view bytes) {
  // Needs no database, so it comes before the lease. A message of exactly the maximum length is
  // accepted.
  if (bytes.size() > JURIX_MQ_MAX_MESSAGE)
    return fail(JERR_MQ_TOO_LONG, "the message is " + std::to_string(bytes.size()) +
                                      " bytes long; a queue takes at most " +
                                      std::to_string(JURIX_MQ_MAX_MESSAGE));
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  // The count and the insert share a transaction, so that two writers cannot both fill the last
  // free place.
  TRY_SQL(tx, sql::Transaction::begin(**c));
  int64_t id = 0, quota = 0;
  {
    TRY_SQL(q, (*c)->query("SELECT id, pid, pstart, quota FROM queues WHERE name = ?"));
    q->bind(1, name);
    TRY_SQL(row, q->step());
    if (!*row) return fail(JERR_MQ_NOT_FOUND, "no queue " + std::string(name));
    if (!proc::alive(identity_at(*q, 1)))
      return fail(JERR_MQ_OWNER_GONE, "the owner of queue " + std::string(name) + " is not running");
    id = q->column_int64(0);
    quota = q->column_int64(3);
  }
  // Quota 0 means no limit. With a quota of 3, a put that finds 2 messages goes in and one that
  // finds 3 gets JERR_MQ_FULL.
  if (quota > 0) {
    TRY_SQL(n, (*c)->query("SELECT count(*) FROM messages WHERE queue = ?"));
    n->bind(1, id);
    TRY_SQL(row, n->step());
    if (*row && n->column_int64(0) >= quota)
      return fail(JERR_MQ_FULL, "queue " + std::string(name) + " is full");
  }
  {
    TRY_SQL(ins, (*c)->query("INSERT INTO messages(queue, body, put) VALUES(?, ?, ?)"));
    // Bound as a blob so that zero bytes survive and length(body) in take counts bytes; for text
    // SQLite would count characters.
    ins->bind(1, id).bind_blob(2, bytes).bind(3, now_us());
    TRY_SQL_VOID(ins->run());
  }
  TRY_SQL_VOID(tx->commit());
  return {};
}

Result<std::string> Store::take(int64_t queue_id, size_t capacity) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  // Optimistic: find the oldest message, then delete exactly that row. Of several readers that
  // found the same row only one deletes it (and gets its body); the others look again.
  for (;;) {
    // 0 can stand for "nothing found" because AUTOINCREMENT ids start at 1.
    int64_t id = 0, length = 0;
    {
      TRY_SQL(q, (*c)->query(
                     "SELECT id, length(body) FROM messages WHERE queue = ? ORDER BY id LIMIT 1"));
      q->bind(1, queue_id);
      TRY_SQL(row, q->step());
      if (*row) {
        id = q->column_int64(0);
        length = q->column_int64(1);
      }
    }
    if (id == 0) {
      // Tells an empty queue from a deleted one, so that a reader can stop asking when its queue
      // has gone.
      TRY_SQL(e, (*c)->query("SELECT 1 FROM queues WHERE id = ?"));
      e->bind(1, queue_id);
      TRY_SQL(row, e->step());
      if (!*row) return fail(JERR_MQ_NOT_FOUND, "the queue no longer exists");
      return fail(JERR_MQ_EMPTY);
    }
    // Tested before the delete so that the message is not lost. A 300-byte message with a capacity
    // of 256 stays the oldest, and later messages wait behind it until a reader brings enough
    // room.
    if (static_cast<uint64_t>(length) > capacity)
      return fail(JERR_MQ_BUFFER, "the waiting message is " + std::to_string(length) + " bytes long");
    // The length checked above still holds for this body: message rows are never updated and their
    // ids never reused.
    TRY_SQL(d, (*c)->query("DELETE FROM messages WHERE id = ? RETURNING body"));
    d->bind(1, id);
    TRY_SQL(row, d->step());
    if (!*row) continue;  // another reader took it
    std::string body = d->column_text(0);
    // Run the statement to its end, so the deletion is committed before the body is handed out.
    TRY_SQL(done, d->step());
    (void)done;
    return body;
  }
}

// ----- statistics

Result<void> Store::update_stat(const StatRow& stat, const proc::Identity& who) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  // The conflict key ignores ASCII case, so "Mail" and "mail" from one process share a row, which
  // keeps the spelling of the first insert. The kind is replaced together with the value, so a
  // statistic may change its type.
  TRY_SQL(q, (*c)->query(
                 "INSERT INTO stats(facility, name, kind, value, pid, pstart, updated) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(facility, name, pid, pstart) DO UPDATE SET "
                 "kind = excluded.kind, value = excluded.value, updated = excluded.updated"));
  q->bind(1, stat.facility).bind(2, stat.name).bind(3, int64_t{stat.kind});
  switch (stat.kind) {
    case JURIX_STAT_NUMBER: q->bind(4, stat.number); break;
    case JURIX_STAT_TIME: q->bind(4, stat.time_us); break;
    default: q->bind(4, std::string_view(stat.text)); break;
  }
  q->bind(5, who.pid).bind(6, who.start).bind(7, now_us());
  TRY_SQL_VOID(q->run());
  return {};
}

Result<std::vector<StatRow>> Store::live_stats(std::optional<std::string_view> facility) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  std::vector<StatRow> out;
  // Both uses of ?1 take the one bound value, and NULL lets every row through. Within a statistic
  // the newest row comes first, with rowid deciding between equal times.
  TRY_SQL(q, (*c)->query(
                 "SELECT facility, name, kind, value, pid, pstart FROM stats "
                 "WHERE ?1 IS NULL OR facility = ?1 ORDER BY facility, name, updated DESC, rowid DESC"));
  if (facility) q->bind(1, *facility); else q->bind_null(1);
  for (;;) {
    TRY_SQL(row, q->step());
    if (!*row) break;
    // A dead process's value never reaches the result, so it hides nothing: if the update at time
    // 200 is from a dead process and the one at 100 from a live one, the latter is shown.
    if (!proc::alive(identity_at(*q, 4))) continue;
    // The first live row of a statistic is its latest update; older ones of other processes wait
    // behind it until it goes.
    const std::string facility_name = q->column_text(0), stat_name = q->column_text(1);
    // Looking at the last entry is enough because the ordering puts equal names next to each
    // other. Lowering ASCII letters matches the NOCASE ordering; an exact comparison would list
    // "Mail" and "mail" separately.
    if (!out.empty() && charset::ascii_lower(out.back().facility) == charset::ascii_lower(facility_name) &&
        charset::ascii_lower(out.back().name) == charset::ascii_lower(stat_name))
      continue;
    StatRow s;
    s.facility = facility_name;
    s.name = stat_name;
    s.kind = static_cast<uint16_t>(q->column_int64(2));
    if (s.kind == JURIX_STAT_NUMBER) s.number = q->column_double(3);
    else if (s.kind == JURIX_STAT_TIME) s.time_us = q->column_int64(3);
    else s.text = q->column_text(3);
    out.push_back(std::move(s));
  }
  return out;
}

// ----- cleanup

Result<void> Store::remove_process(const proc::Identity& who) {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  TRY_SQL(tx, sql::Transaction::begin(**c));
  // Messages are missing from the list because they carry no owner and go with their queue. The
  // start time is matched too, since the system may give the same pid to a later process.
  for (const char* table : {"tasks", "status_lines", "queues", "stats"}) {
    TRY_SQL(q, (*c)->query(std::string("DELETE FROM ") + table + " WHERE pid = ? AND pstart = ?"));
    q->bind(1, who.pid).bind(2, who.start);
    TRY_SQL_VOID(q->run());
  }
  TRY_SQL_VOID(tx->commit());
  return {};
}

Result<void> Store::prune_dead() {
  auto c = lease();
  if (!c) return tl::unexpected(c.error());
  std::set<std::pair<int64_t, int64_t>> owners;
  {
    // UNION yields each owner once, however many rows it left. The owners are read to the end
    // first, so that no SELECT is open during the deletions.
    TRY_SQL(q, (*c)->query(
                   "SELECT pid, pstart FROM tasks UNION SELECT pid, pstart FROM status_lines "
                   "UNION SELECT pid, pstart FROM queues UNION SELECT pid, pstart FROM stats"));
    for (;;) {
      TRY_SQL(row, q->step());
      if (!*row) break;
      owners.emplace(q->column_int64(0), q->column_int64(1));
    }
  }
  for (const auto& [pid, start] : owners) {
    if (proc::alive(proc::Identity{pid, start})) continue;
    // Takes a second lease while this method still holds its own, so the pool must be able to
    // serve both. Each dead process is removed in its own transaction; an error stops the loop but
    // keeps the removals already made.
    if (auto r = remove_process(proc::Identity{pid, start}); !r) return r;
  }
  return {};
}

}  // namespace jurix::control
