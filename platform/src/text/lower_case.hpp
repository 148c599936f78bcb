#pragma once
// Lower case for comparisons that ignore case: name lookups, and @LowerCase in formulas.
//
// Both sides of every such comparison go through this one function, so a name matches however
// either side was written, with the same answer wherever the stand-in compares.

#include <string>
#include <string_view>

namespace jurix::text {

// The full Unicode lower-case mapping of the root locale (no language-specific rules: "I" becomes
// "i", "İ" becomes "i" followed by U+0307). The mapping may change the length: one character can
// become several. Final sigma follows its context. Bytes that are not valid UTF-8 are kept as
// they are, so two different invalid texts never become equal.
std::string lower_case(std::string_view utf8);

}  // namespace jurix::text
