#include "util/text.hpp"

#include <fmt/format.h>

namespace tovek::text {
namespace {

void append_hex(std::string& out, unsigned char c) { out += fmt::format("\\x{:02x}", c); }

// Appends the escape of a control byte: \n, \r, \t or \xNN.
void append_control(std::string& out, unsigned char c) {
  if (c == '\n')
    out += "\\n";
  else if (c == '\r')
    out += "\\r";
  else if (c == '\t')
    out += "\\t";
  else
    append_hex(out, c);
}

// The length of the character at `s[i]` that a log line shows escaped, 0 for one it keeps: a C0
// control but tab, DEL, a C1 control in UTF-8 (0xC2 followed by 0x80..0x9F; some terminals act on
// these as they act on ESC '[' and the like) and the line and paragraph separators U+2028 and U+2029
// (0xE2 0x80 0xA8/0xA9), where many viewers break a line.
std::size_t log_escape_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (is_control(c)) return c == '\t' ? 0 : 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    return next >= 0x80 && next <= 0x9f ? 2 : 0;
  }
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(s[i + 2]);
    return last == 0xa8 || last == 0xa9 ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string quoted(std::string_view text, NonAscii non_ascii) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_control(c)) {
      append_control(out, c);
    } else if (c >= 0x80 && non_ascii == NonAscii::Escape) {
      append_hex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool has_log_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (log_escape_at(text, i) != 0) return true;
  return false;
}

void append_log_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = log_escape_at(text, i);
    if (n == 0) {
      out += text[i++];
    } else if (n == 1) {
      append_control(out, static_cast<unsigned char>(text[i++]));
    } else {
      for (const std::size_t end = i + n; i < end; ++i) append_hex(out, static_cast<unsigned char>(text[i]));
    }
  }
}

std::string escape_markup(std::string_view text, Markup kind) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const bool html = kind == Markup::Html;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': html ? out += "&#x27;" : out += c; break;
      case '/': html ? out += "&#x2F;" : out += c; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tovek::text
