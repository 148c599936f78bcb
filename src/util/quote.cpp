/*
 * Escapes a text byte by byte, so a line feed comes out as \x0a and bytes from 0x80 up pass
 * unchanged.
 */
#include "util/quote.hpp"

#include <fmt/format.h>

namespace tovek {

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, since a negative char would count as below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace tovek
