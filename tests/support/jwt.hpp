#pragma once
// Signed tokens for the tests of the task and of the platform stand-in, made with cjose: RSA and
// EC signing keys with their public JWKs, compact JWS of any header and payload, and the forgeries
// a verifier must refuse (no signature, an HMAC keyed with the public key). Header-only, and
// needing nothing but cjose and nlohmann-json, so that both test programs can take it.
#include <cjose/cjose.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>


namespace tovek::test {

inline std::string sign_with(const cjose_jwk_t* jwk, const nlohmann::json& header, const nlohmann::json& payload) {
  cjose_err err{};
  cjose_header_t* h = cjose_header_new(&err);
  for (const auto& [name, value] : header.items())
    if (value.is_string()) cjose_header_set(h, name.c_str(), value.get<std::string>().c_str(), &err);
  const std::string text = payload.dump();
  cjose_jws_t* jws = cjose_jws_sign(jwk, h, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &err);
  cjose_header_release(h);
  if (!jws) throw std::runtime_error(std::string("cjose_jws_sign: ") + (err.message ? err.message : "?"));
  const char* compact = nullptr;
  cjose_jws_export(jws, &compact, &err);
  std::string out(compact);
  cjose_jws_release(jws);
  return out;
}

class SigningKey {
 public:
  static SigningKey rsa(std::string kid) {
    cjose_err err{};
    static const uint8_t e[] = {1, 0, 1};
    return SigningKey(cjose_jwk_create_RSA_random(2048, e, sizeof e, &err), std::move(kid), "RS256");
  }
  static SigningKey ec256(std::string kid) {
    cjose_err err{};
    return SigningKey(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err), std::move(kid), "ES256");
  }

  const std::string& kid() const { return kid_; }
  // The public key as a provider publishes it.
  nlohmann::json public_jwk() const {
    cjose_err err{};
    char* text = cjose_jwk_to_json(jwk_.get(), false, &err);
    auto jwk = nlohmann::json::parse(text);
    free(text);
    jwk["kid"] = kid_;
    jwk["use"] = "sig";
    return jwk;
  }
  // A token signed with this key; `header` adds to (or replaces) alg and kid.
  std::string sign(const nlohmann::json& payload, nlohmann::json header = nlohmann::json::object()) const {
    nlohmann::json h = {{"alg", alg_}, {"kid", kid_}, {"typ", "JWT"}};
    for (const auto& [name, value] : header.items()) h[name] = value;
    return sign_with(jwk_.get(), h, payload);
  }

 private:
  SigningKey(cjose_jwk_t* jwk, std::string kid, std::string alg)
      : jwk_(jwk, [](cjose_jwk_t* k) { cjose_jwk_release(k); }), kid_(std::move(kid)), alg_(std::move(alg)) {
    if (!jwk) throw std::runtime_error("cjose could not make a key");
  }
  std::shared_ptr<cjose_jwk_t> jwk_;
  std::string kid_;
  std::string alg_;
};

inline std::string jwks_of(std::initializer_list<const SigningKey*> keys) {
  nlohmann::json doc = {{"keys", nlohmann::json::array()}};
  for (const auto* k : keys) doc["keys"].push_back(k->public_jwk());
  return doc.dump();
}

// `claims` with the claim `name` set to `value`, or without it when `value` is null.
inline nlohmann::json with_claim(nlohmann::json claims, const std::string& name, nlohmann::json value) {
  if (value.is_null())
    claims.erase(name);
  else
    claims[name] = std::move(value);
  return claims;
}

// Seconds since the epoch, for "iat" and "exp".
inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string base64url(const std::string& bytes) {
  char* out = nullptr;
  size_t n = 0;
  cjose_err err{};
  cjose_base64url_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, &n, &err);
  std::string text(out, n);
  cjose_get_dealloc()(out);
  return text;
}

// header.payload. with "alg": "none".
inline std::string unsigned_token(const nlohmann::json& payload, const std::string& kid) {
  const nlohmann::json header = {{"alg", "none"}, {"kid", kid}};
  return base64url(header.dump()) + "." + base64url(payload.dump()) + ".";
}

// HS256 keyed with `secret`: the algorithm-confusion forgery when the secret is a public key.
inline std::string hmac_token(const std::string& secret, const nlohmann::json& payload, const std::string& kid) {
  cjose_err err{};
  std::unique_ptr<cjose_jwk_t, bool (*)(cjose_jwk_t*)> key(
      cjose_jwk_create_oct_spec(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), &err),
      cjose_jwk_release);
  return sign_with(key.get(), {{"alg", "HS256"}, {"kid", kid}}, payload);
}

}  // namespace tovek::test
