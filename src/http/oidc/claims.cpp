/*
 * Decodes the "sub" and "sid" claims of a compact JWS. Both public decoders call one shared
 * reader, which splits the token, checks the header's algorithm name and the form of "exp", then
 * copies the two strings; the decoders differ in the struct they fill. The first check that fails
 * ends the read and comes back as an Error, so no partly filled result reaches a caller.
 */
#include "http/oidc/claims.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "http/oidc/jws.hpp"
#include "http/oidc/strict_json.hpp"

namespace tovek::http::oidc {
namespace {

// Compared exactly, case included; "none" is not listed, so a token whose header says so is
// refused.
constexpr std::array<std::string_view, 12> KNOWN_ALGORITHMS = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

struct SubSid {
  std::string sub;
  std::string sid;
};

Expected<SubSid, Error> decode_sub_sid(std::string_view token, const ClaimsValidation& validation) {
  auto parts = split_compact_jws(token);
  if (!parts) return make_unexpected(Error(parts.error()));
  // get_ptr yields null for a value that is not a string, so "alg": 5 ends in the same error as a
  // missing "alg".
  const std::string* alg = parts->header.contains("alg") ? parts->header["alg"].get_ptr<const std::string*>() : nullptr;
  if (!alg) return make_unexpected(Error("the token header names no algorithm"));
  if (std::find(validation.algorithms.begin(), validation.algorithms.end(), *alg) == validation.algorithms.end())
    return make_unexpected(Error("the token header names an unknown algorithm"));
  const nlohmann::json& claims = parts->payload;
  if (validation.require_exp) {
    auto exp = claims.find("exp");
    // 1700000000 passes; -1, 1.5 and the string "1700000000" do not.
    if (exp == claims.end() || !exp->is_number_unsigned())
      return make_unexpected(Error("the token has no \"exp\" claim as a non-negative whole number"));
  }
  SubSid out;
  for (auto [name, field] : {std::pair{"sub", &out.sub}, std::pair{"sid", &out.sid}}) {
    auto it = claims.find(name);
    if (it == claims.end()) return make_unexpected(Error(fmt::format("missing field `{}`", name)));
    if (!it->is_string()) return make_unexpected(Error(fmt::format("field `{}` is not a string", name)));
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

// Holds a span over KNOWN_ALGORITHMS, not a copy, so that array needs static storage.
const ClaimsValidation CLAIMS_VALIDATION{KNOWN_ALGORITHMS, true};

Expected<IdTokenClaims, Error> decode_id_token_claims(std::string_view token, const ClaimsValidation& validation) {
  auto c = decode_sub_sid(token, validation);
  if (!c) return make_unexpected(c.error());
  return IdTokenClaims{std::move(c->sub), std::move(c->sid)};
}

Expected<LogoutClaims, Error> decode_logout_token_claims(std::string_view token,
                                                         const ClaimsValidation& validation) {
  auto c = decode_sub_sid(token, validation);
  if (!c) return make_unexpected(c.error());
  return LogoutClaims{std::move(c->sub), std::move(c->sid)};
}

// {:?} quotes and escapes, so a line break inside a claim cannot split the log line.
std::string debug(const IdTokenClaims& c) { return fmt::format("IdTokenClaims {{ sub: {:?}, sid: {:?} }}", c.sub, c.sid); }
std::string debug(const LogoutClaims& c) { return fmt::format("LogoutClaims {{ sub: {:?}, sid: {:?} }}", c.sub, c.sid); }

}  // namespace tovek::http::oidc
