#pragma once
// The two path patterns by which the client file server chooses a file's cache policy; neither
// grants or refuses access. The protected paths are a regular expression compiled once, on first
// use, and shared by every thread; the hashed names are matched by hand.

#include <string_view>

namespace re2 {
class RE2;
}

namespace tovek::http {

// The user configuration, the manifest, the start page and anything under config/ or license/:
// never cached. Not anchored at the start, so "/tovek/" itself matches.
const re2::RE2& PROTECTED_PATH_RE();

// Whether the pattern matches anywhere in `raw_path` (it anchors itself where it must).
bool is_protected_path(std::string_view raw_path);
// A file name that ends in a run of hex digits (at the start or after a '-'), one dot and an
// extension of any bytes but dots: built assets whose name changes with their content, cached for
// a year.
bool is_hashed_asset(std::string_view file_name);

}  // namespace tovek::http
