#pragma once
// The two path patterns by which the client file server chooses a file's cache policy. Compiled
// once, on first use, and shared by every thread; neither grants or refuses access.

#include <string_view>

namespace re2 {
class RE2;
}

namespace tovek::http {

// The user configuration, the manifest, the start page and anything under config/ or license/:
// never cached. Not anchored at the start, so "/tovek/" itself matches.
const re2::RE2& PROTECTED_PATH_RE();
// A file name that ends in a run of hex digits (at the start or after a '-'), one dot and an
// extension: built assets whose name changes with their content, cached for a year.
const re2::RE2& HASHED_ASSET_RE();

// Whether the pattern matches anywhere in `text` (the patterns anchor themselves where they must).
bool is_protected_path(std::string_view raw_path);
bool is_hashed_asset(std::string_view file_name);

}  // namespace tovek::http
