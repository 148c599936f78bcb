/*
 * Checks form encoding of single values and of joined pairs, comparing whole output strings.
 */
#include "util/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace tovek {
namespace {

TEST(FormUrlencode, EncodesAsTheUrlStandardSays) {
  struct Case {
    std::string value, encoded;
  };
  // The value with a zero byte is built with an explicit length, since a plain literal would end
  // there.
  const Case cases[] = {
      {"", ""},
      {"azAZ09*-._", "azAZ09*-._"},
      {"/tovek/", "%2Ftovek%2F"},
      {"?&=+", "%3F%26%3D%2B"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"é", "%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
      {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%23rsa-sha256"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urlencode({{"v", c.value}}), "v=" + c.encoded) << c.value;
}

// Empty names and values keep their '=', while an empty list gives an empty string.
TEST(FormUrlencode, JoinsPairsInOrder) {
  EXPECT_EQ(form_urlencode({{"a", "1"}, {"b c", ""}, {"", "x"}}), "a=1&b+c=&=x");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace tovek
