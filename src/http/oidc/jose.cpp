/*
 * Turns a provider's key set into imported cjose keys and checks compact tokens against them.
 * parse filters the entries and keeps, beside each imported key, the attributes that verify_jws
 * later matches on. verify_jws narrows in stages: first the header's algorithm, then the keys that
 * suit it, and only then the cryptography. The algorithm table in family_of serves both the public
 * support query and the check, so the two cannot disagree.
 */
#include "http/oidc/jose.hpp"

#include <cjose/cjose.h>

#include <algorithm>
#include <optional>

#include "http/oidc/strict_json.hpp"
#include "util/base64.hpp"

namespace tovek::http::oidc {

struct JwkSet::Key {
  // The deleter given in parse releases the cjose key when the last holder of this pointer goes.
  std::shared_ptr<cjose_jwk_t> jwk;
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  cjose_jwk_kty_t kty;
  int curve;  // the EC curve's OpenSSL NID, -1 for RSA
};

namespace {

// The key kind and, for EC, the curve an algorithm needs.
struct Family {
  cjose_jwk_kty_t kty;
  int curve;
};

// RSA algorithms carry curve -1, the value parse stores for RSA keys, so one comparison of kind
// and curve serves both kinds. ES512 goes with P-521, not with a 512-bit curve. A name outside the
// table, such as none or HS256, gives nullopt.
std::optional<Family> family_of(std::string_view alg) {
  static constexpr std::string_view RSA[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
  if (std::find(std::begin(RSA), std::end(RSA), alg) != std::end(RSA)) return Family{CJOSE_JWK_KTY_RSA, -1};
  if (alg == "ES256") return Family{CJOSE_JWK_KTY_EC, CJOSE_JWK_EC_P_256};
  if (alg == "ES384") return Family{CJOSE_JWK_KTY_EC, CJOSE_JWK_EC_P_384};
  if (alg == "ES512") return Family{CJOSE_JWK_KTY_EC, CJOSE_JWK_EC_P_521};
  return std::nullopt;
}

// A member of another type counts as absent: a numeric alg in a key is ignored, and one in a token
// header is refused as missing.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The members of a key that the key library decodes as base64url. Its decoder stops at the first
// '=' and aborts the process when the characters before it leave a lone sextet, so each member is
// checked here first and a key whose member is no base64url (trailing padding allowed) is left
// out, as the keys the library itself refuses are.
bool key_members_are_base64url(const nlohmann::json& entry) {
  static constexpr const char* MEMBERS[] = {"n", "e", "d", "p", "q", "dp", "dq", "qi", "x", "y"};
  for (const char* name : MEMBERS) {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) continue;
    std::string_view value = it->get_ref<const std::string&>();
    const std::size_t data = value.find_last_not_of('=') + 1;  // 0 when it is all padding
    // For "AQAB==" data is 4 and the two padding characters pass; a third would make the
    // difference 3 and reject the key. The decoder gets only the characters before the padding.
    if (value.size() - data > 2 || !base64::decode_url(value.substr(0, data))) return false;
  }
  return true;
}

struct JwsFree {
  void operator()(cjose_jws_t* j) const { cjose_jws_release(j); }
};

}  // namespace

bool is_supported_signature_algorithm(std::string_view alg) { return family_of(alg).has_value(); }

Expected<JwkSet, std::string> JwkSet::parse(std::string_view document) {
  auto doc = parse_strict_json_object(document);
  if (!doc) return make_unexpected("the key set: " + doc.error());
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return make_unexpected(std::string("the key set has no \"keys\" array"));
  JwkSet set;
  for (const nlohmann::json& entry : *keys) {
    if (!entry.is_object()) continue;
    const auto use = string_member(entry, "use");
    if (use && *use != "sig") continue;
    const auto kty = string_member(entry, "kty");
    // An absent kty compares unequal to both names, so such an entry is skipped too.
    if (kty != "RSA" && kty != "EC") continue;
    if (!key_members_are_base64url(entry)) continue;
    const std::string text = entry.dump();
    cjose_err err{};
    cjose_jwk_t* raw = cjose_jwk_import(text.data(), text.size(), &err);
    if (!raw) continue;
    auto key = std::make_shared<Key>();
    key->jwk = std::shared_ptr<cjose_jwk_t>(raw, [](cjose_jwk_t* k) { cjose_jwk_release(k); });
    key->kid = string_member(entry, "kid");
    key->alg = string_member(entry, "alg");
    key->kty = cjose_jwk_get_kty(raw, &err);
    key->curve = key->kty == CJOSE_JWK_KTY_EC ? static_cast<int>(cjose_jwk_EC_get_curve(raw, &err)) : -1;
    set.keys_.push_back(std::move(key));
  }
  return set;
}

Expected<CompactJws, JwsError> verify_jws(std::string_view token, const JwkSet& keys,
                                         std::span<const std::string> allowed) {
  auto invalid = [](std::string text) { return make_unexpected(JwsError{JwsError::Kind::Invalid, std::move(text)}); };
  auto parts = split_compact_jws(token);
  if (!parts) return invalid(parts.error());
  const auto alg = string_member(parts->header, "alg");
  if (!alg) return invalid("the token header names no algorithm");
  const auto family = family_of(*alg);
  if (!family || std::find(allowed.begin(), allowed.end(), *alg) == allowed.end())
    return invalid("the signature algorithm " + *alg + " is not accepted");
  // crit lists extensions a receiver must understand to accept the token; none is implemented
  // here, so its mere presence is refused.
  if (parts->header.contains("crit")) return invalid("the token header has critical extensions");
  std::optional<std::string> kid;
  if (auto it = parts->header.find("kid"); it != parts->header.end()) {
    if (!it->is_string()) return invalid("the token header's kid is not a string");
    kid = it->get<std::string>();
  }

  std::vector<const JwkSet::Key*> candidates;
  for (const auto& key : keys.keys()) {
    // With a kid in the token, a key that has none is passed over as well; without one, every key
    // of suitable kind, curve and alg stays a candidate.
    if (kid && key->kid != kid) continue;
    if (key->kty != family->kty || key->curve != family->curve) continue;
    if (key->alg && *key->alg != *alg) continue;
    candidates.push_back(key.get());
  }
  if (candidates.empty())
    return make_unexpected(JwsError{JwsError::Kind::NoMatchingKey, "no key of the key set matches the token"});

  cjose_err err{};
  // cjose reads the original token text again, so the signature is checked over the characters as
  // received and not over re-serialised JSON.
  std::unique_ptr<cjose_jws_t, JwsFree> jws(cjose_jws_import(token.data(), token.size(), &err));
  if (!jws) return invalid(std::string("the token does not parse: ") + (err.message ? err.message : "unknown"));
  // Without a kid several keys may suit; the first that verifies ends the search.
  for (const JwkSet::Key* key : candidates)
    if (cjose_jws_verify(jws.get(), key->jwk.get(), &err)) return std::move(*parts);
  return invalid("the signature does not verify");
}

}  // namespace tovek::http::oidc
