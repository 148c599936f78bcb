/*
 * Runs SQL against one SQLite file and lends connections to it out to threads. A caller leases a
 * connection, may begin a transaction on it, asks for a query by its SQL text, binds values,
 * steps, and reads the columns of the current row before the next step. Queries borrow statements
 * that their connection owns and finalizes, so queries and transactions must end before their
 * lease, and leases before the pool. Failures come back as message texts copied out of SQLite.
 */
#include "core/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace jurix::sql {

// ----- Query

Query::~Query() {
  // stmt_ is null in a query that was moved from; the new holder does the reset. Bindings are
  // cleared separately because sqlite3_reset keeps them, and the next user of the cached statement
  // would inherit them.
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::bind(int index, int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}
Query& Query::bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
  return *this;
}
Query& Query::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die before step(). Parameter
  // indexes start at 1, column indexes at 0.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Query& Query::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
  static const char empty = 0;
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
  return *this;
}
Query& Query::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Query::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(conn_->last_error());
}

Result<void> Query::run() {
  for (;;) {
    auto r = step();
    if (!r) return tl::unexpected(r.error());
    if (!*r) return {};
  }
}

int64_t Query::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Query::column_double(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Query::column_text(int i) const {
  // The pointer is fetched before the size, since the blob call may convert the value. Building
  // from pointer and length keeps embedded zero bytes; NULL and a zero-length blob both give an
  // empty string, so use column_is_null() to tell them apart.
  const void* p = sqlite3_column_blob(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
bool Query::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int Query::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

// ----- Connection

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, bool create) {
  if (create) {
    // Made private before SQLite sees it; SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the handle, so one thread at a time may use the
  // connection. Without `create` a missing file is an error.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is copied before
    // that handle is closed.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return tl::unexpected(path.string() + ": " + message);
  }
  std::unique_ptr<Connection> c(new Connection(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  if (auto r = c->exec("PRAGMA journal_mode=WAL"); !r) return tl::unexpected(r.error());
  if (auto r = c->exec("PRAGMA synchronous=NORMAL"); !r) return tl::unexpected(r.error());
  if (auto r = c->exec("PRAGMA foreign_keys=ON"); !r) return tl::unexpected(r.error());
  return c;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : last_error();
    sqlite3_free(message);
    return tl::unexpected(text);
  }
  return {};
}

// The SQL text is the cache key, so values belong in bindings: each new text adds a statement that
// stays until the connection closes. Two live queries of the same text would share one statement
// and its cursor.
Result<Query> Connection::query(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK)
      return tl::unexpected(last_error());
    it = statements_.emplace(sql, stmt).first;
  }
  return Query(this, it->second);
}

// ----- Transaction

Result<Transaction> Transaction::begin(Connection& c) {
  // Taking the write lock up front puts the wait for other writers here, not at a later write in
  // mid-transaction.
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return tl::unexpected(r.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* c = conn_;
  // Cleared first so that the destructor sends no second ROLLBACK. A transaction can therefore be
  // committed once only.
  conn_ = nullptr;
  // A COMMIT that fails as busy leaves the transaction open, which would make the next BEGIN on
  // this connection fail.
  if (auto r = c->exec("COMMIT"); !r) {
    (void)c->exec("ROLLBACK");
    return r;
  }
  return {};
}

// ----- Pool

Pool::Pool(std::filesystem::path path, std::function<Result<void>(Connection&)> prepare)
    : path_(std::move(path)), prepare_(std::move(prepare)) {}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  // conn_ is null in a lease that was moved from, so a connection goes back once.
  if (pool_ && conn_) {
    std::lock_guard guard(pool_->lock_);
    pool_->idle_.push_back(std::move(conn_));
  }
}

Result<Pool::Lease> Pool::acquire() {
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  // Opened outside the lock, so a slow open or prepare_ does not hold up other threads. The number
  // of connections has no cap; if prepare_ fails, the new one is closed and never reaches idle_.
  auto c = Connection::open(path_, false);
  if (!c) return tl::unexpected(c.error());
  if (prepare_)
    if (auto r = prepare_(**c); !r) return tl::unexpected(r.error());
  return Lease(this, std::move(*c));
}

}  // namespace jurix::sql
