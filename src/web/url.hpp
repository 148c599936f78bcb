#pragma once
// URLs read as RFC 3986 reads them: the one way the server's code takes an absolute URL apart.
// Boost.URL 1.81 lets a path follow an authority without a "/": it reads a host that begins with
// an IPv4 address as that address and the rest of the authority as the path
// ("http://127.0.0.1.evil.com/x": the host 127.0.0.1, the path ".evil.com/x"), and a port as its
// first digits ("https://1.2.3.4:5:6/": the port 5, the path ":6/"). These read such a host as the
// reg-name it is and refuse an authority that RFC 3986 refuses; any other text they answer as
// Boost.URL does. Defined in uri.cpp beside the other readers of URI text.

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::web {

// A URI (a fragment allowed), its buffer the text; else the grammar's error text.
Expected<boost::urls::url, std::string> parse_uri(std::string_view text);
// An absolute URI (no fragment), its buffer the text; else the grammar's error text.
Expected<boost::urls::url, std::string> parse_absolute_uri(std::string_view text);

}  // namespace tovek::web
