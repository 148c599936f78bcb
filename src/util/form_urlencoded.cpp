/*
 * Writes name and value pairs as one query string, byte by byte and in the order given, so the
 * caller's order decides the result.
 */
#include "util/form_urlencoded.hpp"

namespace tovek {

void form_urlencode_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

std::string form_urlencode(std::span<const FormPair> pairs) {
  std::string out;
  for (const FormPair& p : pairs) {
    // Comparing addresses finds the first pair, which takes no "&" before it. An empty value still
    // gets its "=".
    if (&p != pairs.data()) out += '&';
    form_urlencode_append(out, p.name);
    out += '=';
    form_urlencode_append(out, p.value);
  }
  return out;
}

}  // namespace tovek
