#pragma once
// Small text helpers shared by every layer: trimming, the control-character test and the one way
// a text is quoted in a log line or a message.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovek::text {

// Byte sets for trim().
inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";  // the C locale's white space
inline constexpr std::string_view HTTP_OWS = " \t";              // HTTP's optional white space

// `s` without the bytes of `blanks` at either end. Unicode white space: utf8::trim_white_space.
constexpr std::string_view trim(std::string_view s, std::string_view blanks = ASCII_SPACE) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}
// `s` without HTTP's optional white space at either end (field values, parameters, cookies).
constexpr std::string_view trim_ows(std::string_view s) { return trim(s, HTTP_OWS); }

// ASCII case folding: protocol tokens, header names and host names compare without regard to
// ASCII case and nothing else (no locale, no Unicode folding).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
namespace detail {
// ascii_lower of each byte of a word at once: a byte from 'A' to 'Z' (its top bit clear, at least
// 'A', at most 'Z') gains 0x20, every other byte stays. No byte carries into the next: each one's
// low seven bits plus at most 0x3f stay below 0x100.
template <class Word>
constexpr Word ascii_lower_word(Word w) {
  constexpr Word ones = static_cast<Word>(~Word{0}) / 0xff;  // 0x01 in every byte
  const Word low = w & (ones * 0x7f);
  const Word at_least_a = low + ones * (0x80 - 'A');
  const Word above_z = low + ones * (0x7f - 'Z');
  const Word upper = at_least_a & ~above_z & ~w & (ones * 0x80);
  return w | (upper >> 2);
}
template <class Word>
inline Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
template <class Word>
inline bool iequal_words(const char* a, const char* b) {
  return ascii_lower_word(load_word<Word>(a)) == ascii_lower_word(load_word<Word>(b));
}
}  // namespace detail

// Whether `a` and `b` are the same but for ASCII case. Header names meet here many times an
// answer, so eight bytes are compared at a time (the last word overlapping the one before it).
constexpr bool iequals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (std::is_constant_evaluated() || n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
  }
  const char* p = a.data();
  const char* q = b.data();
  if (n < 8) return detail::iequal_words<std::uint32_t>(p, q) && detail::iequal_words<std::uint32_t>(p + n - 4, q + n - 4);
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (!detail::iequal_words<std::uint64_t>(p + i, q + i)) return false;
  return detail::iequal_words<std::uint64_t>(p + n - 8, q + n - 8);
}

constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The C0 controls and DEL: the bytes that can end a header, break a log line or hide in a path.
constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
constexpr bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (is_control(c)) return true;
  return false;
}

// Where `s` holds a byte that is neither visible ASCII nor a horizontal tab (a control, DEL or a
// byte from 0x80 up), or none: the test for field values that must be plain ASCII.
constexpr std::optional<std::size_t> find_not_visible_ascii(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return i;
  }
  return std::nullopt;
}

// `text` in double quotes with '"' and '\' escaped, line feed, carriage return and tab as \n, \r
// and \t, and the other control bytes as \xNN: readable in a log line, and a valid YAML
// double-quoted scalar. With NonAscii::Escape the bytes from 0x80 up are
// written as \xNN too, for bytes that are not UTF-8 (platform text).
enum class NonAscii { Keep, Escape };
std::string quoted(std::string_view text, NonAscii non_ascii = NonAscii::Keep);

// For log lines: `text` with the bytes that could end a line or drive a terminal written in
// quoted()'s escapes (line feed and carriage return as \n and \r, the other C0 controls and DEL as
// \xNN, the C1 controls in their UTF-8 form, U+0080 to U+009F, as their two bytes in \xNN, and the
// line and paragraph separators U+2028 and U+2029 as their three), without quotes. Tab stays: it
// neither ends a line nor moves off it. Nothing else changes, so a text that needs no escape
// (has_log_escape false) comes back as it was.
bool has_log_escape(std::string_view text);
void append_log_escaped(std::string& out, std::string_view text);

// `text` for markup: '&', '<', '>' and '"' as entities, for XML text and double-quoted
// attributes. Markup::Html also writes '\'' and '/' as &#x27; and &#x2F;, for a page whose
// template may put a value in a single-quoted or unquoted attribute.
enum class Markup { Xml, Html };
std::string escape_markup(std::string_view text, Markup kind);

}  // namespace tovek::text
