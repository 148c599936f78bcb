#pragma once
// The Host field's two readers, behind parse_host (web/uri.hpp), which trims the value and asks the
// first, then the second: the one-pass reader of the form nearly every request sends, and the URL
// grammar, which decides everything else. The first must answer as the grammar would for every
// text it takes; the fuzz target host_readers holds them to that. And what the URL grammar reads
// for a URI's authority, whose host it would misread.

#include <boost/url/string_view.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "web/uri.hpp"

namespace tovek::web {

// A name of unreserved characters with an optional port of digits; none for any other text (which
// is then the grammar's to decide, not refused).
std::optional<Host> parse_plain_host(std::string_view value);

// The authority grammar's host and port: none for user information, an empty host, a port that is
// empty or above 65535, or a control character.
std::optional<Host> parse_grammar_host(std::string_view value);

// The authority of a URI or relative reference as RFC 3986 delimits it (after "//", up to the first
// "/", "?" or "#"); none when the text has none.
std::optional<std::string_view> authority_of(std::string_view text);

// The text the URL grammar is to read for `text`, a URI or relative reference. The grammar's library
// reads a host that begins with an IPv4 address as that address and the rest of the authority as
// the path ("http://10.0.0.1.nip.io/x": the host 10.0.0.1, the path ".nip.io/x"), where RFC 3986
// reads the whole host as a reg-name. So when the authority's host begins with a digit, the grammar
// reads `stand_in`, made the text with the name "h" in the host's place once the host has been
// found to be a reg-name and the port digits (none otherwise: no such text is valid); any other
// text it reads as it is.
std::optional<boost::urls::string_view> grammar_text(std::string_view text, std::string& stand_in);

}  // namespace tovek::web
