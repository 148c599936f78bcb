#include "saml/replay.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/datadir.hpp"
#include "core/sqlite.hpp"
#include "saml/codes.hpp"

namespace jurix::saml {
namespace {

constexpr int64_t kMaxEntries = 100000;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS used_assertions(
  key TEXT PRIMARY KEY,
  expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS used_assertions_by_expiry ON used_assertions(expires);
)sql";

tl::unexpected<CoreError> store_error(const sql::Error& e) {
  return fail(kReplayStore, "the store of used assertions: " + e);
}

// One pool per store file, known by its inode too: the library's own tests switch data directories
// within one process, and a data directory made anew at the same path has a new store.
struct Pools {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<sql::Pool>> by_file;
};

Pools& pools() {
  static Pools p;  // never destroyed before the last validation: leases point into it
  return p;
}

Result<sql::Pool::Lease> connection(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kReplayFile;
  if (auto ok = datadir::check_private_file(file); !ok) return fail(kReplayStore, ok.error().message);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Made on first use, private, with its table; another process may be making it at once.
    auto made = sql::Connection::open(file, true);
    if (!made) return store_error(made.error());
    if (auto r = (*made)->exec(kSchema); !r) return store_error(r.error());
    if (::stat(file.c_str(), &st) != 0) return fail(kReplayStore, "the store of used assertions vanished");
  }
  const std::string key = fmt::format("{}|{}|{}", file.string(), st.st_dev, st.st_ino);
  std::shared_ptr<sql::Pool> pool;
  {
    Pools& p = pools();
    std::lock_guard guard(p.lock);
    auto& slot = p.by_file[key];
    if (!slot) slot = std::make_shared<sql::Pool>(file, [](sql::Connection& c) { return c.exec(kSchema); });
    pool = slot;
  }
  auto lease = pool->acquire();
  if (!lease) return store_error(lease.error());
  return std::move(*lease);
}

}  // namespace

Result<void> remember_once(const std::filesystem::path& data_dir, const std::string& key, int64_t expires,
                           int64_t now) {
  auto c = connection(data_dir);
  if (!c) return tl::unexpected(c.error());
  sql::Connection& conn = **c;
  // One write transaction, so that two processes given the same response cannot both find it new.
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return store_error(tx.error());
  {
    auto purge = conn.query("DELETE FROM used_assertions WHERE expires <= ?");
    if (!purge) return store_error(purge.error());
    if (auto r = purge->bind(1, now).run(); !r) return store_error(r.error());
  }
  {
    auto seen = conn.query("SELECT 1 FROM used_assertions WHERE key = ?");
    if (!seen) return store_error(seen.error());
    auto row = seen->bind(1, std::string_view(key)).step();
    if (!row) return store_error(row.error());
    if (*row) return fail(kReplay, "the assertion was presented before");
  }
  {
    auto count = conn.query("SELECT COUNT(*) FROM used_assertions");
    if (!count) return store_error(count.error());
    auto row = count->step();
    if (!row) return store_error(row.error());
    if (*row && count->column_int64(0) >= kMaxEntries) return fail(kReplayFull, "too many unexpired assertions");
  }
  {
    auto insert = conn.query("INSERT INTO used_assertions(key, expires) VALUES(?, ?)");
    if (!insert) return store_error(insert.error());
    if (auto r = insert->bind(1, std::string_view(key)).bind(2, expires).run(); !r) return store_error(r.error());
  }
  if (auto r = tx->commit(); !r) return store_error(r.error());
  return {};
}

}  // namespace jurix::saml
