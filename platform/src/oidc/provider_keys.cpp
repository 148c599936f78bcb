/*
 * Turns an issuer URL into a set of imported signing keys and caches it per issuer. A cache miss
 * runs load, which fetches the discovery document, checks that it names the same issuer, then
 * fetches the key set it points to. Callers share a const KeySet through a shared_ptr, so one
 * already handed out stays usable after its entry is replaced or cleared. The cache lock is not
 * held during network traffic, and failures are not cached.
 */
#include "oidc/provider_keys.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "oidc/fetch.hpp"

namespace jurix::oidc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDefaultLifetime = 5min;
constexpr auto kMaxLifetime = 1h;
constexpr auto kRefetchInterval = 30s;

struct Entry {
  std::shared_ptr<const KeySet> keys;
  Clock::time_point expires;
  std::optional<Clock::time_point> refetched;  // the last fetch for an unknown key
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Entry> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Other names, such as none or the HMAC family, are dropped from a provider's list.
bool asymmetric(const std::string& alg) {
  static const char* const kAlgs[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"};
  return std::find(std::begin(kAlgs), std::end(kAlgs), alg) != std::end(kAlgs);
}

Clock::duration lifetime(const std::optional<std::string>& cache_control) {
  if (!cache_control) return kDefaultLifetime;
  const auto at = cache_control->find("max-age=");
  if (at == std::string::npos) return kDefaultLifetime;
  // Skips the eight characters of max-age=. The value 600 gives ten minutes, 86400 is cut to an
  // hour, and a missing or negative number gives the default five minutes.
  const char* begin = cache_control->data() + at + 8;
  const char* end = cache_control->data() + cache_control->size();
  long long seconds = 0;
  if (std::from_chars(begin, end, seconds).ec != std::errc() || seconds < 0) return kDefaultLifetime;
  return std::min<Clock::duration>(std::chrono::seconds(seconds), kMaxLifetime);
}

tl::expected<nlohmann::json, std::string> get_json(const std::string& url, std::optional<std::string>* cache_control) {
  auto got = fetch(url);
  if (!got) return tl::unexpected(got.error());
  if (got->status != 200) return tl::unexpected(url + " answered " + std::to_string(got->status));
  auto doc = nlohmann::json::parse(got->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(url + " is not a JSON object");
  if (cache_control) *cache_control = got->cache_control;
  return doc;
}

tl::expected<Entry, std::string> load(const std::string& issuer) {
  std::string url = issuer;
  if (url.empty() || url.back() != '/') url += '/';
  auto meta = get_json(url + ".well-known/openid-configuration", nullptr);
  if (!meta) return tl::unexpected(meta.error());
  // operator[] on the non-const document adds a null for a missing member, so is_string is simply
  // false. The comparison is exact, trailing slash included.
  if (!(*meta)["issuer"].is_string() || (*meta)["issuer"].get<std::string>() != issuer)
    return tl::unexpected(std::string("the discovery document names another issuer"));
  if (!(*meta)["jwks_uri"].is_string()) return tl::unexpected(std::string("the discovery document names no key set"));
  auto set = std::make_shared<KeySet>();
  const auto& algs = (*meta)["id_token_signing_alg_values_supported"];
  if (algs.is_array()) {
    for (const auto& a : algs)
      if (a.is_string() && asymmetric(a.get<std::string>())) set->algorithms.push_back(a.get<std::string>());
  } else {
    // Used when the list is missing or not an array; an array without usable names leaves
    // algorithms empty, and then no token passes.
    set->algorithms.push_back("RS256");
  }
  std::optional<std::string> cache_control;
  auto jwks = get_json((*meta)["jwks_uri"].get<std::string>(), &cache_control);
  if (!jwks) return tl::unexpected(jwks.error());
  const auto& keys = (*jwks)["keys"];
  if (!keys.is_array()) return tl::unexpected(std::string("the key set has no keys"));
  for (const auto& k : keys) {
    // A key that states no use counts as a signing key.
    if (!k.is_object() || k.value("use", "sig") != "sig") continue;
    const std::string kty = k.value("kty", "");
    if (kty != "RSA" && kty != "EC") continue;
    const std::string text = k.dump();
    cjose_err err{};
    cjose_jwk_t* jwk = cjose_jwk_import(text.data(), text.size(), &err);
    // A key that cjose cannot import is left out, and the rest of the set stays usable.
    if (!jwk) continue;
    SigningKey key{std::shared_ptr<cjose_jwk_t>(jwk, [](cjose_jwk_t* p) { cjose_jwk_release(p); }), std::nullopt};
    if (auto kid = k.find("kid"); kid != k.end() && kid->is_string()) key.kid = kid->get<std::string>();
    set->keys.push_back(std::move(key));
  }
  return Entry{std::move(set), Clock::now() + lifetime(cache_control), std::nullopt};
}

}  // namespace

tl::expected<std::shared_ptr<const KeySet>, std::string> provider_keys(const std::string& issuer, Refetch refetch) {
  auto& c = cache();
  {
    std::lock_guard guard(c.lock);
    if (auto it = c.entries.find(issuer); it != c.entries.end()) {
      const auto now = Clock::now();
      const bool fresh = now < it->second.expires;
      const auto& last = it->second.refetched;
      // With the last refetch at 0 s, a call at 10 s gets the cached set and one at 30 s fetches
      // again.
      const bool may_refetch = refetch == Refetch::IfAllowed && (!last || now - *last >= kRefetchInterval);
      // An expired entry falls through to load whatever refetch says, and does not use up the
      // interval.
      if (fresh && !may_refetch) return it->second.keys;
      if (fresh) it->second.refetched = now;  // claimed before fetching, so that floods fetch once
    }
  }
  // Fetched without the lock: another caller may fetch at the same time, and the later result wins.
  auto loaded = load(issuer);
  // After a failure the earlier entry stays in the cache and, while fresh, goes on serving
  // callers.
  if (!loaded) return tl::unexpected(loaded.error());
  std::lock_guard guard(c.lock);
  auto keys = loaded->keys;
  // load returns an entry without a refetch time, so the claimed one is carried over; otherwise
  // the next unknown key could fetch at once.
  if (auto it = c.entries.find(issuer); it != c.entries.end()) loaded->refetched = it->second.refetched;
  c.entries[issuer] = std::move(*loaded);
  return keys;
}

void clear_provider_keys() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  c.entries.clear();
}

}  // namespace jurix::oidc
