#include "log/console_writer.hpp"

#include <utility>

#include "util/utf8.hpp"

namespace tovek::log {
namespace {

constexpr char kEsc = '\x1b';

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

std::string strip_ansi_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    if (line[i] != kEsc) {
      out += line[i++];
      continue;
    }
    ++i;  // the ESC
    if (i == n) break;
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '[') {  // CSI: parameter bytes, intermediate bytes, one final byte
      ++i;
      while (i < n && in(static_cast<unsigned char>(line[i]), 0x30, 0x3F)) ++i;
      while (i < n && in(static_cast<unsigned char>(line[i]), 0x20, 0x2F)) ++i;
      if (i < n && in(static_cast<unsigned char>(line[i]), 0x40, 0x7E)) ++i;
    } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
      // A string sequence runs to its terminator: BEL or ST (ESC '\').
      ++i;
      while (i < n) {
        if (line[i] == '\a') {
          ++i;
          break;
        }
        if (line[i] == kEsc && i + 1 < n && line[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else if (in(c, 0x20, 0x2F)) {  // intermediate bytes, then one final byte
      while (i < n && in(static_cast<unsigned char>(line[i]), 0x20, 0x2F)) ++i;
      if (i < n && in(static_cast<unsigned char>(line[i]), 0x30, 0x7E)) ++i;
    } else if (in(c, 0x30, 0x7E)) {  // a two-byte escape such as ESC 'c' or ESC '7'
      ++i;
    }
    // Anything else after the ESC is ordinary text; only the ESC goes.
  }
  return out;
}

std::vector<std::string> console_lines(std::string_view block) {
  const std::string text = utf8::lossy(block);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view piece = rest.substr(0, lf);
    if (lf != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    lines.push_back(strip_ansi_escapes(piece));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

ConsoleWriter::ConsoleWriter(std::string task, Sink sink)
    : task_(std::move(task)), sink_(std::move(sink)) {}

void ConsoleWriter::write(std::string_view block) const {
  for (auto& line : console_lines(block)) sink_(task_, std::move(line));
}

}  // namespace tovek::log
