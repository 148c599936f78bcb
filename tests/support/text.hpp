#pragma once
// Small text checks that the tests share.

#include <string_view>

namespace tovek::test {

// Whether `part` occurs in `text` (a log, an answer, a page).
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace tovek::test
