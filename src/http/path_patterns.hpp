#pragma once
// The two path patterns by which the client file server chooses a file's cache policy; neither
// grants or refuses access. Both are matched by hand.

#include <string_view>

namespace tovek::http {

// The user configuration, the manifest, the start page and anything under config/ or license/:
// never cached. Not anchored at the start, so "/x/tovek/" matches as "/tovek/" does.
bool is_protected_path(std::string_view raw_path);
// A file name that ends in a run of hex digits (at the start or after a '-'), one dot and an
// extension of any bytes but dots: built assets whose name changes with their content, cached for
// a year.
bool is_hashed_asset(std::string_view file_name);

}  // namespace tovek::http
