/*
 * Converts text between UTF-8 and JMBCS and checks or folds bytes for other callers. Every
 * conversion runs through map_byte one byte at a time, so both directions share one helper and the
 * output is as long as the input unless a buffer cuts it. No state is kept between calls.
 */
#include "core/charset.hpp"

#include <algorithm>
#include <cstring>

#include "jurixlib.h"

namespace jurix::charset {

namespace {
std::string map_all(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = map_byte(c);
  return out;
}
}  // namespace

std::string to_jmbcs(std::string_view utf8) { return map_all(utf8); }
std::string to_utf8(std::string_view jmbcs) { return map_all(jmbcs); }

std::string arg_to_utf8(const char* jmbcs) {
  return jmbcs ? to_utf8(std::string_view(jmbcs)) : std::string();
}

size_t write_jmbcs(std::string_view utf8, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  // One byte is held back for the NUL: "hello" into a buffer of 4 gives "hel" and answers 3. The
  // cut counts bytes, so it can fall inside a multi-byte character.
  const size_t n = std::min(utf8.size(), size - 1);
  for (size_t i = 0; i < n; ++i) buf[i] = map_byte(utf8[i]);
  buf[n] = '\0';
  return n;
}

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII, so the
    // two-byte case needs no check further down.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: for c3 a9, cp goes from 0x03 to 0xe9.
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Needs the complete value: e0 80 80 gives 0 (overlong), ed a0 80 gives 0xd800 (surrogate), f4
    // 90 80 80 gives 0x110000 (too large).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

uint32_t translate(uint16_t mode, const char* src, uint32_t srclen, char* dst, uint32_t cap) {
  if (mode != JURIX_TRANSLATE_UTF8_TO_JMBCS && mode != JURIX_TRANSLATE_JMBCS_TO_UTF8) return 0;
  if (dst == nullptr || cap == 0 || srclen == 0) return 0;
  if (src == nullptr) return 0;
  // Cuts silently at cap and adds no NUL; the caller learns the length from the answer alone.
  const uint32_t n = std::min(srclen, cap);
  // Source and destination may be the same buffer: the mapping is byte by byte.
  for (uint32_t i = 0; i < n; ++i) dst[i] = map_byte(src[i]);
  return n;
}

}  // namespace jurix::charset
