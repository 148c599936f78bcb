#pragma once
// The one place that touches yaml-cpp. Its nodes are not safe for concurrent readers (even const
// lookups can change shared state), so documents are built as immutable Values from the parser's
// events and no yaml-cpp node is ever made.

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::config::detail {

// The documents of `text` in order ("" and a text of comments have none; "---" has one null
// document). A syntax error names the problem with yaml-cpp's line and column (counted from 1).
Expected<std::vector<Value>, Error> parse_yaml_documents(std::string_view text);

}  // namespace tovek::config::detail
