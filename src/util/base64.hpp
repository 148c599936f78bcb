#pragma once
// Base64 (RFC 4648): the standard alphabet with '=' padding, and the URL-safe alphabet without
// padding that JOSE and PKCE use. Decoders are strict: a character outside the alphabet, padding
// where none belongs, a length no encoder makes, or leftover bits that are not zero give nothing,
// so that one text decodes to one byte string only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

// Why decode refuses a text, for the log lines that report a bad token or key.
struct DecodeError {
  enum class Kind : unsigned char {
    InvalidByte,        // a character outside the alphabet, or "=" where no padding may stand
    InvalidLength,      // not a length an encoder makes (padding missing or extra)
    InvalidLastSymbol,  // the last data character carries non-zero leftover bits
  };
  Kind kind;
  std::size_t offset = 0;  // where the fault is (InvalidByte, InvalidLastSymbol)
  unsigned char byte = 0;  // the character found there

  // "Invalid byte 32, offset 4." / "Invalid input length." / "Invalid last symbol 82, offset 1."
  std::string display() const;
};
// decode with the reason of a refusal; it accepts exactly the texts that decode accepts.
Expected<std::string, DecodeError> decode_checked(std::string_view text);

std::string encode_url(std::string_view bytes);
std::optional<std::string> decode_url(std::string_view text);

}  // namespace tovek::base64
