#include "http/path_patterns.hpp"

#include "util/text.hpp"

namespace tovek::http {

bool is_protected_path(std::string_view raw_path) {
  // "[/]tovek[/](?:(?:config|license)[/].+|(?:zuvkar[.]html|userConfig[.]json|manifest[.]json)(?:[.]gz)?)?$"
  // found anywhere: matched by hand from each "/tovek/" on, and held to the expression by a test.
  // A regular expression search showed in the profile of every file answer.
  constexpr std::string_view kDir = "/tovek/";
  for (std::size_t at = raw_path.find(kDir); at != std::string_view::npos; at = raw_path.find(kDir, at + 1)) {
    const std::string_view rest = raw_path.substr(at + kDir.size());
    if (rest.empty()) return true;
    for (std::string_view dir : {std::string_view("config/"), std::string_view("license/")})
      if (rest.size() > dir.size() && rest.starts_with(dir) && rest.find('\n', dir.size()) == std::string_view::npos)
        return true;
    for (std::string_view name : {std::string_view("zuvkar.html"), std::string_view("userConfig.json"),
                                  std::string_view("manifest.json")})
      if (rest.starts_with(name) && (rest.size() == name.size() || rest.substr(name.size()) == ".gz")) return true;
  }
  return false;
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
