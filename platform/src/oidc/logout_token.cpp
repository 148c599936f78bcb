/*
 * Checks a logout token from the outside in: provider registration, algorithm, signature, and only
 * then the claims. The key set comes from provider_keys, and a token naming an unlisted key can
 * cause one refetch. A bad token yields a verdict with a reason, while an error result is kept for
 * an unregistered provider or keys that cannot be had. Accepted tokens are remembered in one
 * process-wide table behind a lock.
 */
#include "oidc/logout_token.hpp"

#include <cjose/cjose.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "oidc/codes.hpp"
#include "oidc/provider_keys.hpp"
#include "oidc/registry.hpp"

namespace jurix::oidc {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Allowed clock difference, applied to both iat and exp.
constexpr double kLeewaySeconds = 60;
constexpr size_t kMaxSeen = 100000;
constexpr const char* kLogoutEvent = "http://schemas.openid.net/event/backchannel-logout";

// Tokens accepted so far, by issuer and jti, each kept until it has expired anyway.
struct Seen {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, double> until;
};

Seen& seen() {
  static Seen s;
  return s;
}

// Records the token; false when it was seen before.
bool first_use(const std::string& issuer, const std::string& jti, double expires, double now) {
  auto& s = seen();
  std::lock_guard guard(s.lock);
  // Expired entries can go, as check_claims refuses such tokens by exp before it gets here; the
  // stored time already includes the leeway.
  std::erase_if(s.until, [now](const auto& e) { return e.second < now; });
  // Bounds the memory: a full table gives up the entry closest to its expiry.
  if (s.until.size() >= kMaxSeen) {
    auto soonest = std::min_element(s.until.begin(), s.until.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    s.until.erase(soonest);
  }
  // emplace leaves an existing entry alone and reports false, which is what marks a repeated jti.
  return s.until.emplace(std::make_pair(issuer, jti), expires).second;
}

// The payload as JSON; a member named twice anywhere makes it unreadable, as for the task.
std::optional<json> parse_payload(std::string_view text) {
  // One set of names per object still open, so a name may recur at another depth:
  // {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not. The parser alone would silently keep one
  // of the two values.
  std::vector<std::set<std::string>> objects;
  bool duplicate = false;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) objects.emplace_back();
    if (event == json::parse_event_t::object_end && !objects.empty()) objects.pop_back();
    if (event == json::parse_event_t::key && !objects.empty() && !objects.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), check, false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<double> number(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

LogoutVerdict refused(std::string reason) { return LogoutVerdict{false, std::move(reason), {}, {}}; }

struct JwsFree {
  void operator()(cjose_jws_t* j) const { cjose_jws_release(j); }
};

// Without a kid every key is tried. With one, only keys carrying that same kid are, so a key
// published without a kid is never used for such a token.
bool verifies(cjose_jws_t* jws, const KeySet& keys, const char* kid) {
  cjose_err err{};
  for (const auto& key : keys.keys) {
    if (kid && key.kid != std::string(kid)) continue;
    if (cjose_jws_verify(jws, key.jwk.get(), &err)) return true;
  }
  return false;
}

// True for a token without a kid: it names no key that could be missing, so it causes no refetch.
bool has_key(const KeySet& keys, const char* kid) {
  return !kid || std::any_of(keys.keys.begin(), keys.keys.end(), [&](const auto& k) { return k.kid == std::string(kid); });
}

// The claims of a token whose signature verified.
LogoutVerdict check_claims(const json& claims, const std::string& issuer, const std::string& client_id, double now) {
  // A missing or non-string iss gives an empty optional, which differs from every issuer and is
  // refused here too.
  if (text(claims, "iss") != issuer) return refused("the token was issued by another issuer");
  bool for_client = false;
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) for_client = *aud == client_id;
    if (aud->is_array()) for_client = std::find(aud->begin(), aud->end(), json(client_id)) != aud->end();
  }
  if (!for_client) return refused("the token is not for this client");
  const auto iat = number(claims, "iat");
  // With iat 1000 the token is accepted from 940 on; with exp 1000 below, up to but not including
  // 1060.
  if (!iat || *iat > now + kLeewaySeconds) return refused("the token has no issue time, or one in the future");
  const auto exp = number(claims, "exp");
  if (!exp || now >= *exp + kLeewaySeconds) return refused("the token has no expiry, or has expired");
  auto events = claims.find("events");
  if (events == claims.end() || !events->is_object() || !events->contains(kLogoutEvent) ||
      !(*events)[kLogoutEvent].is_object())
    return refused("the token carries no back-channel logout event");
  if (claims.contains("nonce")) return refused("a logout token must not carry a nonce");
  const auto sub = text(claims, "sub");
  const auto sid = text(claims, "sid");
  // A sub or sid of the wrong type is refused even when the other one is usable.
  if ((claims.contains("sub") && !sub) || (claims.contains("sid") && !sid) || (!sub && !sid))
    return refused("the token names neither a subject nor a session");
  const auto jti = text(claims, "jti");
  if (!jti) return refused("the token has no jti");
  // Must stay last: it records the jti, and a token refused for another reason must not use it up.
  if (!first_use(issuer, *jti, *exp + kLeewaySeconds, now)) return refused("the token was used before");
  return LogoutVerdict{true, {}, sub.value_or(""), sid.value_or("")};
}

}  // namespace

Result<LogoutVerdict> validate_logout_token(const std::string& token, const std::string& issuer,
                                            const std::string& client_id, Clock::time_point now) {
  // Comes first so that no request goes out for an issuer that was never registered.
  if (!has_provider(issuer, client_id)) return fail(JERR_OIDC_NOT_CONFIGURED, "no provider " + issuer + " for " + client_id);
  auto keys = provider_keys(issuer, Refetch::No);
  if (!keys) return fail(kProviderKeys, keys.error());

  cjose_err err{};
  std::unique_ptr<cjose_jws_t, JwsFree> jws(cjose_jws_import(token.data(), token.size(), &err));
  if (!jws) return refused("the token is not a signed JWT");
  cjose_header_t* header = cjose_jws_get_protected(jws.get());
  const char* alg = cjose_header_get(header, CJOSE_HDR_ALG, &err);
  const char* kid = cjose_header_get(header, CJOSE_HDR_KID, &err);
  // The key set lists only asymmetric algorithms, so a token with alg none or HS256 is refused
  // even if the provider advertises it.
  if (!alg || std::find((*keys)->algorithms.begin(), (*keys)->algorithms.end(), alg) == (*keys)->algorithms.end())
    return refused("the token is not signed with an algorithm the provider advertises");
  if (!has_key(**keys, kid)) {
    // The provider may have rotated its keys since they were fetched.
    auto again = provider_keys(issuer, Refetch::IfAllowed);
    // If the refetch fails the old set stays, and the token is then refused by verifies instead of
    // ending in an error.
    if (again) keys = std::move(again);
  }
  if (!verifies(jws.get(), **keys, kid)) return refused("the signature does not verify with the provider's keys");

  uint8_t* plain = nullptr;
  size_t length = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &plain, &length, &err)) return refused("the token has no payload");
  auto claims = parse_payload(std::string_view(reinterpret_cast<const char*>(plain), length));
  if (!claims) return refused("the payload is not a JSON object (or names a member twice)");
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return check_claims(*claims, issuer, client_id, seconds);
}

void clear_seen_logout_tokens() {
  auto& s = seen();
  std::lock_guard guard(s.lock);
  s.until.clear();
}

}  // namespace jurix::oidc
