#include "util/text.hpp"

#include <gtest/gtest.h>

namespace tovek::text {
namespace {

TEST(Text, TrimTakesOnlyTheGivenBlanksAtEitherEnd) {
  struct Case {
    std::string_view in, want, ows;
  } cases[] = {
      {" \t\v\f\r\na b\n", "a b", "\v\f\r\na b\n"},
      {"\r x \r", "x", "\r x \r"},  // CR is no optional white space of HTTP
      {" \t ", "", ""},
      {"", "", ""},
      {"plain", "plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.want) << c.in;
    EXPECT_EQ(trim_ows(c.in), c.ows) << c.in;
  }
  EXPECT_EQ(trim("--a-b--", "-"), "a-b");
}

TEST(Text, ControlCharactersAreC0AndDel) {
  EXPECT_TRUE(has_control("a\tb"));
  EXPECT_TRUE(has_control(std::string_view("a\0b", 3)));
  EXPECT_TRUE(has_control("a\x7f"));
  EXPECT_TRUE(has_control("\x1f"));
  EXPECT_FALSE(has_control("Gr\xc3\xbc\xc3\x9f" "e / ~ x"));  // bytes from 0x80 are no controls
  EXPECT_FALSE(has_control(""));
}

TEST(Text, NotVisibleAsciiIsAnythingButPrintableAsciiAndTab) {
  EXPECT_EQ(find_not_visible_ascii("max-age=60,\tpublic ~"), std::nullopt);
  EXPECT_EQ(find_not_visible_ascii(""), std::nullopt);
  EXPECT_EQ(find_not_visible_ascii("a\x7f"), 1u);
  EXPECT_EQ(find_not_visible_ascii(std::string_view("ab\0", 3)), 2u);
  EXPECT_EQ(find_not_visible_ascii("x\ny"), 1u);
  EXPECT_EQ(find_not_visible_ascii("Gr\xc3\xbc"), 2u);  // unlike has_control, bytes from 0x80 count
}

TEST(Text, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(ascii_lower("Content-TYPE @[`{"), "content-type @[`{");  // the neighbours of A-Z stay
  EXPECT_EQ(ascii_lower("\xc3\x84X"), "\xc3\x84x");                 // no locale, no Unicode folding
  EXPECT_TRUE(iequals("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(iequals("chunked", "chunked "));
  EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));
  EXPECT_FALSE(iequals("@", "`"));
}

// iequals compares words of four and eight bytes at a time: every pair of bytes, at every place
// of a short and a long name, answers what a byte at a time would.
TEST(Text, CaseFoldingByWordsAnswersAsByBytes) {
  auto by_bytes = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
  };
  std::size_t wrong = 0;
  const std::string_view filler = "Cross-Origin-Embedder-Policy";
  for (std::size_t n : {1u, 3u, 4u, 7u, 8u, 13u, 28u}) {
    char a[28], b[28];
    for (std::size_t at = 0; at < n; ++at)
      for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) {
          for (std::size_t i = 0; i < n; ++i) {
            a[i] = filler[i];
            b[i] = ascii_lower(filler[i]);  // the other bytes in the other case, which must not matter
          }
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          wrong += iequals({a, n}, {b, n}) != by_bytes({a, n}, {b, n});
        }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Text, QuotedEscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(quoted(R"(a "b" \c)"), R"("a \"b\" \\c")");
  EXPECT_EQ(quoted(std::string_view("\n\r\t\0\x1f\x7f", 6)), R"("\n\r\t\x00\x1f\x7f")");
  EXPECT_EQ(quoted("K\xc3\xb6ln"), "\"K\xc3\xb6ln\"");
  EXPECT_EQ(quoted("K\xc3\xb6ln", NonAscii::Escape), R"("K\xc3\xb6ln")");
  EXPECT_EQ(quoted(""), R"("")");
}

TEST(Text, LogEscapeWritesWhatCouldEndALineOrDriveATerminal) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain K\xc3\xb6ln \"q\" \\ tab\tkept", "plain K\xc3\xb6ln \"q\" \\ tab\tkept"},
      {"x\nTovekServer task terminated.\r", R"(x\nTovekServer task terminated.\r)"},
      {std::string_view("\0\x1b[2J\x7f", 6), R"(\x00\x1b[2J\x7f)"},
      {"csi \xc2\x9b" "2J, nel \xc2\x85, nbsp \xc2\xa0", R"(csi \xc2\x9b2J, nel \xc2\x85, nbsp )" "\xc2\xa0"},
      {"cut \xc2", "cut \xc2"},
      // The line and paragraph separators end a line in many viewers; their neighbours stay.
      {"Jane\xe2\x80\xa8" "INFO tovek: x\xe2\x80\xa9y", R"(Jane\xe2\x80\xa8INFO tovek: x\xe2\x80\xa9y)"},
      {"dash \xe2\x80\x94 ellipsis \xe2\x80\xa6 nnbsp \xe2\x80\xaf", "dash \xe2\x80\x94 ellipsis \xe2\x80\xa6 nnbsp \xe2\x80\xaf"},
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    append_log_escaped(got, in);
    EXPECT_EQ(got, out) << in;
    EXPECT_EQ(has_log_escape(in), in != out) << in;
  }
}

}  // namespace
}  // namespace tovek::text
