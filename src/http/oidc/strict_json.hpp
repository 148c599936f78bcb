#pragma once
// JSON from the provider read strictly: a member named twice anywhere in the document makes the
// text unreadable. JWT readers disagree about which of two duplicates counts, so a token whose
// claims could be read two ways is refused rather than read one way here and another elsewhere.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/expected.hpp"

namespace tovek::http::oidc {

// The parsed document, or a text saying why it is not valid JSON (or holds a duplicate member).
Expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);
// As above, and the document must be an object.
Expected<nlohmann::json, std::string> parse_strict_json_object(std::string_view text);

}  // namespace tovek::http::oidc
