#include "http/path_patterns.hpp"

#include <re2/re2.h>

#include "util/text.hpp"

namespace tovek::http {
namespace {

// Byte semantics: paths are matched as the bytes they are, whether or not they are UTF-8.
re2::RE2::Options latin1() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace

const re2::RE2& PROTECTED_PATH_RE() {
  static const re2::RE2 re(
      "[/]tovek[/](?:(?:config|license)[/].+|(?:zuvkar[.]html|userConfig[.]json|manifest[.]json)(?:[.]gz)?)?$",
      latin1());
  return re;
}

bool is_protected_path(std::string_view raw_path) {
  return re2::RE2::PartialMatch(re2::StringPiece(raw_path.data(), raw_path.size()), PROTECTED_PATH_RE());
}

bool is_hashed_asset(std::string_view file_name) {
  // "(^|-)[A-Fa-f0-9]+[.][^.]+$" read from the end: the extension runs from the last dot, the run
  // of hexadecimal digits ends at it, and what comes before the whole run is the start or a '-'.
  // The search for the pattern showed in the profile of every file answer; this reads the name once.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return false;
  std::size_t start = dot;
  while (start > 0 && text::is_hex_digit(file_name[start - 1])) --start;
  return start < dot && (start == 0 || file_name[start - 1] == '-');
}

}  // namespace tovek::http
