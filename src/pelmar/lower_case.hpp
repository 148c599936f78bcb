#pragma once
// Full Unicode lower case (root locale), the one mapping used on both sides of every
// case-insensitive name comparison.
#include <string>
#include <string_view>

namespace tovek::pelmar {
// Invalid UTF-8 is lower-cased as its U+FFFD replacement would be.
std::string lower_case(std::string_view utf8);
}
