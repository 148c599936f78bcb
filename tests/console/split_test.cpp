#include "console/split.hpp"

#include <gtest/gtest.h>

namespace tovek::console {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, ShellRules) {
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {"a\tb\nc", {"a", "b", "c"}},
      {"  cache   show  ", {"cache", "show"}},
      {"a\rb", {"a\rb"}},  // a carriage return is part of the word
      {"a#b", {"a#b"}},
      {"#x y", {}},
      {"a #x y\nb", {"a", "b"}},  // the comment ends with its line
      {"''#x", {"#x"}},           // the word had begun, so '#' is a character
      {"'a b'", {"a b"}},
      {"'a\\b\"c'", {"a\\b\"c"}},
      {R"("a\"b\$c\\d\e")", {"a\"b$c\\d\\e"}},
      {"\"a\\\nb\"", {"ab"}},
      {"\"a`b'c\"", {"a`b'c"}},
      {"a\\ b", {"a b"}},
      {"\\'x", {"'x"}},
      {"x\\\ny", {"xy"}},
      {"a \\\n b", {"a", "b"}},  // a line continuation alone makes no word
      {"a'b'\"c\"", {"abc"}},
      {"'' \"\"", {"", ""}},
      {"", {}},
      {"Grüße 'ü'", {"Grüße", "ü"}},
  };
  for (const auto& c : cases) {
    auto words = split_words(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(SplitWords, OpenQuoteOrTrailingBackslashFails) {
  for (std::string line : {"'open", "cache show 'ini", "\"open", "\"a\\\"", "a\\", "\"a\\"})
    EXPECT_FALSE(split_words(line)) << line;
}

}  // namespace
}  // namespace tovek::console
