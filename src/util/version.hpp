#pragma once
// The program's version, as the build gives it (the project version).

#include <string_view>

namespace tovek {

inline constexpr std::string_view VERSION = TOVEK_VERSION;

}  // namespace tovek
