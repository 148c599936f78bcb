#include "util/path_segment.hpp"

#include <vector>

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

std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

std::optional<std::string> decode(std::string_view raw) {
  auto out = percent_decode(raw, false);
  if (!out || text::has_control(*out)) return std::nullopt;
  return out;
}

Step classify(std::string_view s, bool allow_dotfiles) {
  if (s.empty() || s == ".") return Step::Skip;
  if (s == "..") return Step::Up;
  const bool refused = s.front() == '*' || s.back() == '<' || s.back() == '>' ||
                       s.find_first_of("/\\:") != std::string_view::npos || text::has_control(s) ||
                       (!allow_dotfiles && s.front() == '.');
  return refused ? Step::Refused : Step::Name;
}

Expected<std::string, std::string> relative_path(std::span<const std::string> decoded, bool allow_dotfiles) {
  std::vector<std::string_view> parts;
  for (const std::string& s : decoded) {
    switch (classify(s, allow_dotfiles)) {
      case Step::Skip:
        break;
      case Step::Up:
        if (!parts.empty()) parts.pop_back();
        break;
      case Step::Name:
        parts.push_back(s);
        break;
      case Step::Refused:
        return make_unexpected(s);
    }
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace tovek::path_segment
