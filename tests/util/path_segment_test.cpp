/*
 * Checks the steps from a raw URL segment to a relative path: decoding escapes, classifying the
 * decoded segment, and joining segments while resolving the dot ones. Each table pairs inputs with
 * the exact result, refusals included.
 */
#include "util/path_segment.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovek::path_segment {
namespace {

// Cut or non-hex escapes, invalid UTF-8 and control characters all give nullopt, not a partly
// decoded text.
TEST(PathSegment, DecodesOrRefuses) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  } cases[] = {
      {"a%20b", "a b"},
      {"a+b", "a+b"},  // '+' is no blank in a path
      {"%C3%A9", "\xC3\xA9"},
      {"%2e%2E", ".."},
      {"%2F", "/"},  // decoded here; classify refuses it
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},  // not UTF-8
      {"%00", std::nullopt},
      {"a%0Ab", std::nullopt},
      {"%7F", std::nullopt},
      {"%09", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.raw), c.decoded) << c.raw;
  // With the flag set a literal '+' becomes a blank, but the one decoded from %2B stays a plus.
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
}

// The flag matters only for names with a leading dot other than "." and "..". Position matters
// too: '*' is refused in front but not at the end, '<' the other way round.
TEST(PathSegment, ClassifiesDecodedSegments) {
  struct Case {
    std::string segment;
    Step plain, dotfiles;  // without and with dot files allowed
  } cases[] = {
      {"", Step::Skip, Step::Skip},
      {".", Step::Skip, Step::Skip},
      {"..", Step::Up, Step::Up},
      {"index.html", Step::Name, Step::Name},
      {"...", Step::Refused, Step::Name},
      {".hidden", Step::Refused, Step::Name},
      {"a\\b", Step::Refused, Step::Refused},
      {"\\", Step::Refused, Step::Refused},
      {"a/b", Step::Refused, Step::Refused},
      {"c:", Step::Refused, Step::Refused},
      {"x:y", Step::Refused, Step::Refused},
      {"*x", Step::Refused, Step::Refused},
      {"x*", Step::Name, Step::Name},
      {"x<", Step::Refused, Step::Refused},
      {"x>", Step::Refused, Step::Refused},
      {"<x", Step::Name, Step::Name},
      {std::string("a\0b", 3), Step::Refused, Step::Refused},
      {"a\x7f", Step::Refused, Step::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.segment, false), c.plain) << c.segment;
    EXPECT_EQ(classify(c.segment, true), c.dotfiles) << c.segment;
  }
}

// A ".." with nothing left to remove is dropped, so {"a", "..", ".."} ends empty and not above the
// start.
TEST(PathSegment, RelativePathNeverClimbsAboveItsStart) {
  struct Case {
    std::vector<std::string_view> segments;
    std::string path;  // generic form, or "!" + the refused segment
  } cases[] = {
      {{"a", "b"}, "a/b"},
      {{"a", ".", "", "b"}, "a/b"},
      {{"a", "..", "b"}, "b"},
      {{"..", "..", "etc", "passwd"}, "etc/passwd"},
      {{"a", "..", ".."}, ""},
      {{"a", "b\\..", "c"}, "!b\\.."},
      {{"a", ".git", "config"}, "!.git"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto p = relative_path(c.segments, false);
    // The error holds the refused segment; the "!" keeps it from being mistaken for a path.
    EXPECT_EQ(p ? *p : "!" + p.error(), c.path) << c.path;
  }
  // The same kind of segment that was refused above passes once dot files are allowed.
  EXPECT_EQ(relative_path(std::vector<std::string_view>{"a", ".git"}, true).value(), "a/.git");
}

}  // namespace
}  // namespace tovek::path_segment
