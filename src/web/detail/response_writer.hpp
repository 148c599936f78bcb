#pragma once
// Writing answers to a connection: a response of any body kind, the short plain answer to a
// request that never reached the pipeline, the head of the 101 that takes a WebSocket handshake,
// and the close after the last answer. Each is defined
// for the listener's two streams, PlainStream and TlsStream (web/detail/streams.hpp); every write
// is bounded by the write time-out of the settings.

#include <string>
#include <string_view>

#include "web/fixed_fields.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/settings.hpp"
#include "web/status.hpp"
#include "web/task.hpp"

namespace tovek::web {

// A short plain answer for requests that never reach the pipeline (they cannot be parsed); the
// connection closes after it.
template <class Stream>
Task<void> write_plain_error(Stream& stream, Status s, const Settings& settings);

// Writes `r` as the answer to `req`: its fields (the framing fields are the writer's own) with the
// listener's fixed fields, if any, then its body, none for HEAD, 1xx, 204 and 304. False when the
// connection cannot go on: a write failed, a file or stream could not give the length it
// announced, or a stream ended with an error.
template <class Stream>
Task<bool> write_response(Stream& stream, const Request& req, Response& r, bool keep_alive, const Settings& settings,
                          const FixedFields* fixed_fields);

// The head of the 101 that takes a WebSocket handshake, written as every answer's head is: the
// handshake's fields (Sec-WebSocket-Accept with `accept`), then the fields of `r` with the fixed
// fields, as on any other answer, less the handshake's own names (is_framing_field).
std::string switching_head(const Response& r, std::string_view accept, const FixedFields& fixed);

// Closes after the last answer, close_notify first on TLS. With `linger` (the client may still be
// sending bytes that were not read: a body over the limits, what follows a refused head), or when
// bytes of the client's are already waiting, by the lingering close (web/lingering.hpp), so that
// the answer reaches the client instead of a reset that would destroy it.
template <class Stream>
Task<void> close_gracefully(Stream& stream, bool linger, const LingerLimits& limits);

}  // namespace tovek::web
