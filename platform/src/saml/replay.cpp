#include "saml/replay.hpp"

#include <map>
#include <mutex>
#include <unordered_map>

#include "saml/codes.hpp"

namespace jurix::saml {
namespace {

constexpr size_t kMaxEntries = 100000;

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, int64_t> expiry;
  std::multimap<int64_t, std::string> by_expiry;

  void purge(int64_t now) {
    while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
      expiry.erase(by_expiry.begin()->second);
      by_expiry.erase(by_expiry.begin());
    }
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

Result<void> remember_once(const std::string& key, int64_t expires, int64_t now) {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  c.purge(now);
  if (c.expiry.count(key)) return fail(kReplay, "the assertion was presented before");
  if (c.expiry.size() >= kMaxEntries) return fail(kReplayFull, "too many unexpired assertions");
  c.expiry.emplace(key, expires);
  c.by_expiry.emplace(expires, key);
  return {};
}

}  // namespace jurix::saml
