#pragma once
// The compact serialisation of a signed JSON Web Token: three base64url parts (no padding) joined
// by dots, the first two JSON objects. This splits and reads it; it verifies nothing.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/expected.hpp"

namespace tovek::http::oidc {

struct CompactJws {
  nlohmann::json header;   // an object
  nlohmann::json payload;  // an object
  std::string signature;   // the decoded signature bytes
};

// The parts of `token`, or a text saying what is wrong with its shape. Header and payload are
// read with parse_strict_json (a duplicated member is refused).
Expected<CompactJws, std::string> split_compact_jws(std::string_view token);

}  // namespace tovek::http::oidc
