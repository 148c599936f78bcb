// A console command line as it comes off the task's queue: the UTF-8 check, the shell-like word
// splitter and the command parser over the server's command set.
//
// Properties: the words, each put in single quotes and joined by blanks, split into the same
// words again; every parser text ends with a line feed.

#include <string>
#include <vector>

#include "console/command.hpp"
#include "console/split.hpp"
#include "fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

using namespace tovek::console;

std::string single_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandSpec root = console_command();
  std::string_view line = tovek::fuzz::text(data, size);

  auto words = split_words(line);
  if (words) {
    std::string joined;
    for (const auto& w : *words) joined += single_quoted(w) + " ";
    FUZZ_CHECK(split_words(joined) == words);
  }
  if (!tovek::utf8::valid(line)) return 0;

  std::vector<std::string> args{"tell tovek"};
  if (words) args.insert(args.end(), words->begin(), words->end());
  auto parsed = parse_console(root, args);
  if (!parsed) FUZZ_CHECK(!parsed.error().text.empty() && parsed.error().text.back() == '\n');
  return 0;
}
