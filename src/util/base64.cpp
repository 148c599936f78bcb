/*
 * Turns bytes into text three at a time and text back into bytes four characters at a time, with
 * one encoder and one decoder core shared by both alphabets. The alphabet string chosen by the
 * public function drives encoding, and a reverse table built from that string at compile time
 * drives decoding. The padded decoders check the length and strip the padding themselves before
 * they call the core, which treats "=" as just another stray character. Nothing here keeps mutable
 * state, so calls may overlap.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace tovek::base64 {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes are packed into the top of a 24-bit number and read out as 6-bit indexes. "M" (0x4D)
// becomes 0x4D0000, whose first two indexes are 19 and 16: "TQ", plus "==" when `pad` is set.
// Bytes go through uint8_t first, since a negative char would spread its sign bits over the whole
// number.
std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    // One leftover byte gets two "=", two leftover bytes get one, which fills the group to four
    // characters.
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

using Table = std::array<int8_t, 256>;

// The inverse of an alphabet of 64 characters: the value 0 to 63 at each character's own code, -1
// at every other byte. The decoders rely on that negative mark to spot strays.
constexpr Table table_of(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table STANDARD_TABLE = table_of(STANDARD);
constexpr Table URL_TABLE = table_of(URL);

// Decodes unpadded text; a final group of 2 or 3 characters must leave zero bits behind. Four
// characters at a time into a buffer of the final size: every request with a private cookie
// comes through here.
std::optional<std::string> decode_unpadded(std::string_view text, const Table& table) {
  const std::size_t rest = text.size() % 4;  // 0, 2 or 3 characters: 0, 1 or 2 bytes
  // One character holds only 6 bits, less than a byte, so no input leaves such a remainder.
  if (rest == 1) return std::nullopt;
  const std::size_t whole = text.size() / 4;
  std::string out(whole * 3 + (rest > 0 ? rest - 1 : 0), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // Only -1 sets the sign bit, so the OR is negative exactly when at least one of the four is a
    // stray, and one test covers the group.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    o[0] = static_cast<char>(v >> 16 & 0xff);
    o[1] = static_cast<char>(v >> 8 & 0xff);
    o[2] = static_cast<char>(v & 0xff);
  }
  if (rest > 0) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const int x = table[in[i]];
      if (x < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(x);
    }
    // Two characters carry one byte and 4 bits more, three carry two bytes and 2 bits more.
    const int left = rest == 2 ? 4 : 2;
    // "TQ" gives 19 << 6 | 16 = 1232, whose low 4 bits are zero, and 1232 >> 4 is 77, "M". "TR"
    // gives 1233 and is refused, or both texts would decode to "M".
    if ((v & ((1u << left) - 1)) != 0) return std::nullopt;
    v >>= left;
    if (rest == 2) {
      o[0] = static_cast<char>(v & 0xff);
    } else {
      o[0] = static_cast<char>(v >> 8 & 0xff);
      o[1] = static_cast<char>(v & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, STANDARD, true); }

std::optional<std::string> decode(std::string_view text) {
  // The length is checked with the padding still on, because the core accepts unpadded text:
  // without this test "TQ" would pass as well as "TQ==".
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken off. A third stays in the data, where the table refuses it. Empty
  // text has none and decodes to an empty string.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), STANDARD_TABLE);
}

Expected<std::string, DecodeError> decode_checked(std::string_view text) {
  using Kind = DecodeError::Kind;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view data = text.substr(0, text.size() - pad);
  // The first stray character is the most telling fault, so it is looked for before the length.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (STANDARD_TABLE[c] < 0) return make_unexpected(DecodeError{Kind::InvalidByte, i, c});
  }
  if (text.size() % 4 != 0) return make_unexpected(DecodeError{Kind::InvalidLength});
  // Every character is of the alphabet and the length is whole: only leftover bits can be wrong.
  if (auto bytes = decode_unpadded(data, STANDARD_TABLE)) return std::move(*bytes);
  // Cannot wrap below zero: empty data has already decoded to an empty string, so data that fails
  // here has at least two characters. "TR==" reports offset 1 and byte 82.
  const std::size_t last = data.size() - 1;
  return make_unexpected(DecodeError{Kind::InvalidLastSymbol, last, static_cast<unsigned char>(data[last])});
}

std::string DecodeError::display() const {
  switch (kind) {
    case Kind::InvalidByte: return fmt::format("Invalid byte {}, offset {}.", byte, offset);
    case Kind::InvalidLength: return "Invalid input length.";
    case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return "Invalid base64.";
}

std::string encode_url(std::string_view bytes) { return encode_with(bytes, URL, false); }

std::optional<std::string> decode_url(std::string_view text) { return decode_unpadded(text, URL_TABLE); }

}  // namespace tovek::base64
