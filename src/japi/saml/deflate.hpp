#pragma once
// Raw DEFLATE (RFC 1951, no zlib header or checksum), as the SAML HTTP-Redirect binding carries
// its messages.

#include <cstddef>
#include <string>
#include <string_view>

#include "japi/japi.hpp"
#include "util/expected.hpp"

namespace tovek::japi::saml {

// Compression level 6. A zlib failure gives a JurixError with code 0 and the message
// "Error zipping request: " or "Error finishing zip: " followed by zlib's text.
JResult<std::string> deflate_raw(std::string_view bytes);

// The decompressed bytes of one complete raw DEFLATE stream. A corrupt stream, one that stops
// before its final block, bytes after its end, and output beyond `max_output` bytes (which a few
// bytes of input can ask for) are errors, given as texts.
Expected<std::string, std::string> inflate_raw(std::string_view bytes, std::size_t max_output);

}  // namespace tovek::japi::saml
