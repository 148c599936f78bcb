#pragma once
// The listener's two streams, PlainStream and TlsStream, one SocketStream each (socket_stream.hpp),
// and the part of each that bounds its waits: the stream itself. Code that reads or writes either
// calls timed(stream).expires_after(...); another stream (a test's, a fuzz target's) gives its
// own timed() beside it.
// Includes Asio and Beast: only for the .cpp files of the web layer.

#include "web/detail/socket_stream.hpp"
#include "web/detail/tls_stream.hpp"

namespace tovek::web {

inline PlainStream& timed(PlainStream& s) { return s; }
inline TlsStream& timed(TlsStream& s) { return s; }

}  // namespace tovek::web
