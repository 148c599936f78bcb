/*
 * Decodes percent-encoded URL text and builds a relative path from segments that are already
 * decoded. Decoding appends to the caller's string and checks the result as a whole, while
 * `relative_path` has each segment classified and then skips it, steps up, appends it or stops.
 * Decoding has to come first, since `classify` looks for separators and dots as they stand and
 * would take "%2F" for an ordinary name.
 */
#include "util/path_segment.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovek::path_segment {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On failure `out` is cut back to its old length, so the caller's earlier text survives. `raw`
// must not point into `out`, whose buffer may move.
bool percent_decode_append(std::string_view raw, bool plus_is_space, std::string& out) {
  const std::size_t start = out.size();
  out.reserve(start + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside `raw`: "%4" at the end leaves `hi` at -1, and `lo` then
      // follows without reading past the end.
      int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
      int lo = hi < 0 ? -1 : hex_value(raw[i + 2]);
      if (lo < 0) {
        out.resize(start);
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked after the loop because one character may span several escapes, as in "%C3%A9". Only
  // the appended part is examined.
  if (!utf8::valid(std::string_view(out).substr(start))) {
    out.resize(start);
    return false;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  if (!percent_decode_append(raw, plus_is_space, out)) return std::nullopt;
  return out;
}

bool decode_append(std::string_view raw, std::string& out) {
  const std::size_t start = out.size();
  if (!percent_decode_append(raw, false, out)) return false;
  // Runs on decoded text, so an escaped control character such as "%0A" is caught too.
  if (text::has_control(std::string_view(out).substr(start))) {
    out.resize(start);
    return false;
  }
  return true;
}

std::optional<std::string> decode(std::string_view raw) {
  std::string out;
  if (!decode_append(raw, out)) return std::nullopt;
  return out;
}

Step classify(std::string_view s, bool allow_dotfiles) {
  if (s.empty() || s == ".") return Step::Skip;
  if (s == "..") return Step::Up;
  // "." and ".." are answered above, so `allow_dotfiles` affects only longer names such as ".env".
  // `s` is not empty here, which front() and back() need.
  const bool refused = s.front() == '*' || s.back() == '<' || s.back() == '>' ||
                       s.find_first_of("/\\:") != std::string_view::npos || text::has_control(s) ||
                       (!allow_dotfiles && s.front() == '.');
  return refused ? Step::Refused : Step::Name;
}

Expected<std::string, std::string> relative_path(std::span<const std::string_view> decoded, bool allow_dotfiles) {
  // Names hold no '/', so the last one gathered is what follows the last '/'.
  std::string out;
  for (std::string_view s : decoded) {
    switch (classify(s, allow_dotfiles)) {
      case Step::Skip:
        break;
      case Step::Up: {
        const std::size_t slash = out.rfind('/');
        // Drops the last name: "a/b" becomes "a", and "a" becomes empty. On an empty path it
        // changes nothing, so ".." never climbs above the start.
        out.resize(slash == std::string::npos ? 0 : slash);
        break;
      }
      case Step::Name:
        if (!out.empty()) out += '/';
        out += s;
        break;
      case Step::Refused:
        // The error is the refused segment itself, and the path gathered so far is dropped.
        return make_unexpected(std::string(s));
    }
  }
  return out;
}

}  // namespace tovek::path_segment
