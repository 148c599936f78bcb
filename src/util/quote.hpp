#pragma once
// A text in double quotes with quotes and backslashes escaped and control bytes as \xNN: readable
// in a log line and a valid YAML double-quoted scalar.
#include <string>
#include <string_view>

namespace tovek {

std::string double_quoted(std::string_view text);

}  // namespace tovek
