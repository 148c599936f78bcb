#pragma once
// How a request says where its body ends, checked before the body is read. The parser reads a body
// only when chunked is the one transfer coding, and otherwise by Content-Length; any other
// combination would leave the body's bytes to be read as the next request (request smuggling), or
// let two readers of one message disagree on its end. Such a request is refused and its connection
// closed.

#include <string_view>
#include <vector>

namespace tovek::web {

enum class Framing {
  Ok,           // no Transfer-Encoding, or exactly "chunked"
  Bad,          // 400: the codings do not end in chunked, Transfer-Encoding beside Content-Length, or HTTP/1.0
  Unsupported,  // 501: chunked after codings this server does not decode ("gzip, chunked")
};

// `transfer_encodings`: the values of every Transfer-Encoding field, in order; `content_length`:
// whether the request has a Content-Length field; `version`: 10 or 11.
Framing check_framing(unsigned version, const std::vector<std::string_view>& transfer_encodings,
                      bool content_length);

}  // namespace tovek::web
