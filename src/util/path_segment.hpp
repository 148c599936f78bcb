#pragma once
// The one rule for a segment of a URL path that names a file or a route parameter: how it is
// decoded and which decoded segments may stand for a name inside a directory. The router's
// parameters and the file server both go through it, so a path means the same to each.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::path_segment {

// Percent-decodes `raw`; '+' stands for itself unless `plus_is_space` (form text). None when an
// escape is broken or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space);
// The same, appended to `out`: false when there is none, `out` then holding what it held before.
bool percent_decode_append(std::string_view raw, bool plus_is_space, std::string& out);

// A raw path segment percent-decoded ('+' stays '+'). None when an escape is broken, the result
// is not UTF-8, or it holds a control character (NUL above all: the name opened would then differ
// from the name checked).
std::optional<std::string> decode(std::string_view raw);
// The same, appended to `out`: false when there is none, `out` then holding what it held before.
bool decode_append(std::string_view raw, std::string& out);

// What a decoded segment does in a relative file path.
enum class Step {
  Skip,     // "" or ".": names the directory it is in
  Up,       // "..": leaves the last name gathered, never climbing above the start
  Name,     // one name inside the directory
  Refused,  // cannot stand for one name inside the directory
};

// A segment is refused when it holds '/', '\' or ':', starts with '*', ends with '<' or '>', or
// holds a control character: a separator or a drive letter would let it name another place, and
// the rest are names no file may carry. One starting with '.' is refused unless `allow_dotfiles`.
Step classify(std::string_view decoded, bool allow_dotfiles);

// The decoded segments as a relative path by the steps above, its names with '/' between them;
// on a refused segment, that segment.
Expected<std::string, std::string> relative_path(std::span<const std::string_view> decoded, bool allow_dotfiles);

}  // namespace tovek::path_segment
