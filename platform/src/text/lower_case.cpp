#include "text/lower_case.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

namespace jurix::text {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_ascii_lower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// ICU takes 32-bit lengths. A longer text is mapped in pieces cut before a byte that starts a
// character; only the context of a final sigma at a cut can differ from mapping it whole.
constexpr std::size_t kPiece = std::size_t{1} << 30;

std::size_t piece_length(std::string_view s) {
  if (s.size() <= kPiece) return s.size();
  std::size_t cut = kPiece;
  while (cut > kPiece - 4 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // Most names are ASCII, and the root mapping of ASCII is A-Z to a-z: no need to ask ICU.
  if (is_ascii(utf8)) {
    append_ascii_lower(out, utf8);
    return out;
  }
  while (!utf8.empty()) {
    std::string_view piece = utf8.substr(0, piece_length(utf8));
    utf8.remove_prefix(piece.size());
    std::string mapped;
    icu::StringByteSink<std::string> sink(&mapped);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale; a null locale would mean the process's default, and with it
    // Turkish or Lithuanian rules on some machines.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) {
      // Only a failed allocation inside ICU gets here. ASCII folding keeps the comparison
      // usable for the common case instead of answering nothing.
      append_ascii_lower(out, piece);
    } else {
      out += mapped;
    }
  }
  return out;
}

}  // namespace jurix::text
