#include "log/console_writer.hpp"

#include <gtest/gtest.h>

namespace tovek::log {
namespace {

using Lines = std::vector<std::string>;

TEST(ConsoleWriter, SplitsDecodesAndStripsABlock) {
  const std::pair<std::string_view, Lines> cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\nb", {"a", "b"}},        // the last line needs no line feed
      {"a\r\rb\r\n", {"a\r\rb"}},  // only the CR just before the LF goes
      {"\n", {""}},
      {"", {}},
      {"\x1b[31mred\x1b[0m plain\x1b[1;4m\n", {"red plain"}},
      {"\x1b]0;title\x07text\x1b]8;;http://x\x1b\\link\n", {"textlink"}},
      {"a\x1b" "7b\x1b(Bc\x1b", {"abc"}},  // two-byte, intermediate and lone escapes
      {"caf\xc3\xa9 \xff end\n", {"caf\xc3\xa9 \xef\xbf\xbd end"}},
      // ANSI stripping follows the split: a sequence never swallows the next line.
      {"\x1b]unterminated\nnext\n", {"", "next"}},
  };
  for (const auto& [block, lines] : cases) EXPECT_EQ(console_lines(block), lines) << block;
}

TEST(ConsoleWriter, SendsEachLineInOrderUnderTheTaskName) {
  std::vector<std::pair<std::string, std::string>> got;
  ConsoleWriter w("Tovek", [&](std::string_view task, std::string line) {
    got.emplace_back(std::string(task), std::move(line));
  });
  w.write("ERROR tovek: Jurix Error(4): first\ndetails: second\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"Tovek", "ERROR tovek: Jurix Error(4): first"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Tovek", "details: second"}));
}

}  // namespace
}  // namespace tovek::log
