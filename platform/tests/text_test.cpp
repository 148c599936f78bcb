#include <gtest/gtest.h>

#include <string>

#include "text/lower_case.hpp"

namespace {

using jurix::text::lower_case;

TEST(TextLowerCase, FullMappingOfTheRootLocale) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"CN=Server1/O=Example", "cn=server1/o=example"},
      // ß has no single lower-case form to change into; capital ẞ maps to it.
      {"STRAẞE Straße", "straße straße"},
      // Root rules, not Turkish ones: İ becomes i + COMBINING DOT ABOVE, I becomes i.
      {"İstanbul", "i\xCC\x87stanbul"},
      {"ISTANBUL", "istanbul"},
      // Final sigma at the end of a word, ordinary sigma elsewhere.
      {"ΟΔΟΣ ΣΟΦΙΑ", "οδος σοφια"},
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"CN=JÜRGEN Müller/O=Bäckerei", "cn=jürgen müller/o=bäckerei"},
      // NUL and bytes that are not UTF-8 pass through unchanged, so unlike texts stay unlike.
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xFF" "Ä\xC3", "\xFF" "ä\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower_case(c.in), c.out);
  }
}

// A key stored already lower-cased must still match a name lower-cased at lookup time.
TEST(TextLowerCase, MappingTwiceChangesNothing) {
  for (const char* s : {"İSTANBUL", "ΟΔΟΣ", "STRAẞE", "Ǆ"}) EXPECT_EQ(lower_case(lower_case(s)), lower_case(s)) << s;
}

}  // namespace
