/*
 * Keeps the registered providers in a process-wide map keyed by issuer and client, behind one lock
 * that each public function takes.
 */
#include "oidc/registry.hpp"

#include <openssl/crypto.h>

#include <map>
#include <mutex>
#include <utility>

namespace jurix::oidc {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, Provider> providers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory about to be
// freed.
void wipe(Provider& p) { OPENSSL_cleanse(p.client_secret.data(), p.client_secret.size()); }

}  // namespace

void add_provider(Provider p) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  // Copied before p is moved from.
  auto key = std::make_pair(p.issuer, p.client_id);
  if (auto it = r.providers.find(key); it != r.providers.end()) {
    // Wiped before the assignment, which may free the old secret's buffer.
    wipe(it->second);
    it->second = std::move(p);
  } else {
    r.providers.emplace(std::move(key), std::move(p));
  }
}

bool has_provider(const std::string& issuer, const std::string& client_id) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.providers.count({issuer, client_id}) > 0;
}

void clear_providers() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  for (auto& [key, p] : r.providers) wipe(p);
  r.providers.clear();
}

}  // namespace jurix::oidc
