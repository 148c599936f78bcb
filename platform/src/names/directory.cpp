/*
 * Finds the pool for the directory file's path, device and inode in a process-wide map, creating
 * it on first use, and leases a connection from it; a missing file or a failed lease is answered
 * as kNoDirectory.
 */
#include "names/directory.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "names/codes.hpp"
#include "names/env.hpp"

namespace jurix::names {
namespace {

struct Pools {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<sql::Pool>> by_file;
};

Pools& pools() {
  static Pools p;  // never destroyed before the last lookup: leases point into it
  return p;
}

}  // namespace

std::vector<std::string> address_books() { return {"names.jdb"}; }

std::filesystem::path directory_path() { return env::data_dir() / address_books().front(); }

Result<sql::Pool::Lease> directory_connection(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(kNoDirectory, fmt::format("no directory at {}", path.string()));
  const std::string key = fmt::format("{}|{}|{}", path.string(), st.st_dev, st.st_ino);
  std::shared_ptr<sql::Pool> pool;
  {
    Pools& p = pools();
    // The lock covers the map alone. The pool is copied out so that acquire runs after the lock is
    // released and does not hold up other lookups.
    std::lock_guard guard(p.lock);
    auto& slot = p.by_file[key];
    if (!slot) slot = std::make_shared<sql::Pool>(path);
    pool = slot;
  }
  auto lease = pool->acquire();
  if (!lease) return fail(kNoDirectory, lease.error());
  return std::move(*lease);
}

}  // namespace jurix::names
