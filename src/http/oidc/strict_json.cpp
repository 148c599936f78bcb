/*
 * Parses JSON text with a parser callback that sees member names one by one, since the finished
 * tree can no longer show that a name came twice. Bad syntax and duplicates both come back as
 * error text, not as a parse exception.
 */
#include "http/oidc/strict_json.hpp"

#include <set>
#include <vector>

namespace tovek::http::oidc {

Expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
  using json = nlohmann::json;
  // One set of member names per object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Keeping every value means that a discarded document can only be a syntax error.
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return make_unexpected(std::string("invalid JSON"));
  if (!duplicate.empty()) return make_unexpected("duplicate member \"" + duplicate + "\"");
  return doc;
}

Expected<nlohmann::json, std::string> parse_strict_json_object(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (doc && !doc->is_object()) return make_unexpected(std::string("not a JSON object"));
  return doc;
}

}  // namespace tovek::http::oidc
