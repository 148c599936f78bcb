#pragma once
// Base64 (RFC 4648): the standard alphabet with '=' padding, and the URL-safe alphabet without
// padding that JOSE and PKCE use. Decoders are strict: a character outside the alphabet, padding
// where none belongs, a length no encoder makes, or leftover bits that are not zero give nothing,
// so that one text decodes to one byte string only.
#include <optional>
#include <string>
#include <string_view>

namespace tovek::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

std::string encode_url(std::string_view bytes);
std::optional<std::string> decode_url(std::string_view text);

}  // namespace tovek::base64
