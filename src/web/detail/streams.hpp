#pragma once
// The listener's two streams, and the part of each that bounds its waits: the plain stream
// itself, the TLS stream itself (its socket has no time-outs of its own). Code that reads or
// writes either calls timed(stream).expires_after(...); another stream (a test's, a fuzz
// target's) gives its own timed() beside it.
// Includes Asio and Beast: only for the .cpp files of the web layer.

#include <boost/beast/core/tcp_stream.hpp>

#include "web/detail/tls_stream.hpp"

namespace tovek::web {

using PlainStream = boost::beast::tcp_stream;

inline PlainStream& timed(PlainStream& s) { return s; }
inline TlsStream& timed(TlsStream& s) { return s; }

}  // namespace tovek::web
