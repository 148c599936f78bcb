#include "http/path_patterns.hpp"

#include <re2/re2.h>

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

const re2::RE2& HASHED_ASSET_RE() {
  static const re2::RE2 re("(^|-)[A-Fa-f0-9]+[.][^.]+$", latin1());
  return re;
}

bool is_protected_path(std::string_view raw_path) {
  return re2::RE2::PartialMatch(re2::StringPiece(raw_path.data(), raw_path.size()), PROTECTED_PATH_RE());
}

bool is_hashed_asset(std::string_view file_name) {
  return re2::RE2::PartialMatch(re2::StringPiece(file_name.data(), file_name.size()), HASHED_ASSET_RE());
}

}  // namespace tovek::http
