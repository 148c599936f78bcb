#pragma once
// The Host field's two readers, behind parse_host (web/uri.hpp), which trims the value and asks the
// first, then the second: the one-pass reader of the form nearly every request sends, and the URL
// grammar, which decides everything else. The first must answer as the grammar would for every
// text it takes; the fuzz target host_readers holds them to that.

#include <optional>
#include <string_view>

#include "web/uri.hpp"

namespace tovek::web {

// A name of unreserved characters with an optional port of digits; none for any other text (which
// is then the grammar's to decide, not refused).
std::optional<Host> parse_plain_host(std::string_view value);

// The authority grammar's host and port: none for user information, an empty host, a port that is
// empty or above 65535, or a control character.
std::optional<Host> parse_grammar_host(std::string_view value);

}  // namespace tovek::web
