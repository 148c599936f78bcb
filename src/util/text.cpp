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

// A C1 control in UTF-8: 0xC2 followed by 0x80..0x9F. Some terminals act on these as they act on
// ESC '[' and the like.
bool is_c1_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((is_control(c) && c != '\t') || is_c1_at(text, i)) return true;
  }
  return false;
}

void append_log_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c1_at(text, i)) {
      append_hex(out, c);
      append_hex(out, static_cast<unsigned char>(text[++i]));
    } else if (is_control(c) && c != '\t') {
      append_control(out, c);
    } else {
      out += static_cast<char>(c);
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
