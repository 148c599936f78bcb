#pragma once
// The platform character set (JMBCS). It is deliberately not UTF-8: every byte at or above 0x80 has
// its bit 6 flipped (0x80..0xbf <-> 0xc0..0xff). The mapping keeps lengths, so every buffer size
// the task computes for UTF-8 holds for JMBCS too, and it is its own inverse. ASCII is unchanged,
// while any non-ASCII text that crosses the boundary untranslated comes out as different, usually
// invalid, UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jurix::charset {

inline constexpr char map_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 ? static_cast<char>(b ^ 0x40) : c;
}

// The same mapping serves both directions.
std::string to_jmbcs(std::string_view utf8);
std::string to_utf8(std::string_view jmbcs);

// A NUL-terminated JMBCS argument as UTF-8; empty for a null pointer.
std::string arg_to_utf8(const char* jmbcs);

// Writes `utf8` as JMBCS into buf, cut to size - 1 bytes and NUL-terminated. Answers the number of
// bytes written before the NUL; nothing is written when size is 0.
size_t write_jmbcs(std::string_view utf8, char* buf, size_t size);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// ASCII lower case, for names that compare case-insensitively.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// jurix_translate: the mapping of srclen bytes, at most cap of them. NULs pass through.
uint32_t translate(uint16_t mode, const char* src, uint32_t srclen, char* dst, uint32_t cap);

}  // namespace jurix::charset
