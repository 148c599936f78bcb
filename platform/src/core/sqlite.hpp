#pragma once
// A thin layer over SQLite for the stand-in's files (the control store now, the databases later).
//
// - Connection: one sqlite3 handle with a busy time-out and its prepared statements cached by text.
// - Query: a use of a cached statement; it resets the statement when it goes, so no statement
//   keeps a read transaction open behind the caller's back (that would stall WAL checkpoints and
//   make later writes of the same connection fail).
// - Transaction: BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
// - Pool: connections for many threads. A connection serves one thread at a time, so threads never
//   share a transaction; a lease returns its connection when it goes.
//
// Errors are texts; callers turn them into their own statuses.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace jurix::sql {

using Error = std::string;
template <class T>
using Result = tl::expected<T, Error>;

inline constexpr int kBusyTimeoutMs = 5000;

class Connection;

class Query {
 public:
  Query(Query&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  Query& bind(int index, int64_t v);
  Query& bind(int index, double v);
  Query& bind(int index, std::string_view text);       // as TEXT
  Query& bind_blob(int index, std::string_view bytes);  // as BLOB
  Query& bind_null(int index);

  // Runs to the next row: true for a row, false when done.
  Result<bool> step();
  // Runs a statement that answers no rows.
  Result<void> run();

  int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;  // TEXT or BLOB bytes
  bool column_is_null(int i) const;
  int column_type(int i) const;

 private:
  friend class Connection;
  Query(Connection* c, sqlite3_stmt* s) : conn_(c), stmt_(s) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (and with `create`, creates) the file; WAL and the busy time-out are set.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, bool create);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> exec(const std::string& sql);
  Result<Query> query(const std::string& sql);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  std::string last_error() const;
  sqlite3* raw() { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class Transaction {
 public:
  static Result<Transaction> begin(Connection& c);  // BEGIN IMMEDIATE
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

class Pool {
 public:
  // `prepare` runs once on every new connection (schema checks, pragmas).
  Pool(std::filesystem::path path, std::function<Result<void>(Connection&)> prepare = {});
  ~Pool();

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Connection> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> acquire();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::function<Result<void>(Connection&)> prepare_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace jurix::sql
