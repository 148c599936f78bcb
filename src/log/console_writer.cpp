#include "log/console_writer.hpp"

#include <utility>


namespace tovek::log {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kEsc = '\x1b';

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in; the ranges keep out
    // overlong forms, surrogates and values above U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(lead, 0xC2, 0xDF)) {
      len = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (len == 0) {  // a continuation byte or a byte that never starts a sequence
      out += kReplacement;
      ++i;
      continue;
    }
    // Take bytes while they continue the sequence. A sequence cut short is one maximal ill-formed
    // subpart and gets one replacement; the byte that broke it starts afresh.
    size_t k = 1;
    while (k < len && i + k < n) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? !in(c, lo, hi) : !in(c, 0x80, 0xBF)) break;
      ++k;
    }
    if (k == len)
      out.append(bytes.substr(i, len));
    else
      out += kReplacement;
    i += k;
  }
  return out;
}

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
  const std::string text = decode_utf8_lossy(block);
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
