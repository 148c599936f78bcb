#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tovek::utf8 {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedSubsequenceOnce) {
  const std::string_view fffd = "\xef\xbf\xbd";
  const std::pair<std::string_view, std::string> cases[] = {
      {"\xe2\x82\xac", "\xe2\x82\xac"},                  // a whole 3-byte character stays
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // and a 4-byte one
      {"\xe2\x82x", std::string(fffd) + "x"},            // cut short: one replacement
      {"\x80\xbf", std::string(fffd) + std::string(fffd)},  // stray continuation bytes
      {"\xc0\xaf", std::string(fffd) + std::string(fffd)},  // overlong '/'
      {"\xed\xa0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},  // surrogate
      {"\xf4\x90\x80\x80", std::string(fffd) + std::string(fffd) + std::string(fffd) +
                               std::string(fffd)},  // above U+10FFFF
      {"\xf0\x9f\x98", std::string(fffd)},          // truncated at the end of the text
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(lossy(bytes), text);
}

}  // namespace
}  // namespace tovek::utf8
