/*
 * Checks how a hierarchical name is split into its components and how its canonical form is
 * shortened by dropping the tags. A small helper turns the pointers and lengths of the parser into
 * strings, and tables of names are compared with them. Names with umlauts are converted to the
 * library's character set first and back afterwards. Malformed names, bad arguments and a short
 * buffer must each give their own status and never a partial answer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/charset.hpp"
#include "jurixlib.h"
#include "names/codes.hpp"

namespace {

// A component that is absent and one that was not read because of an error both stay empty, so
// callers check the status first.
struct Parsed {
  JSTATUS status;
  std::string cn, o;
};

Parsed parse(const std::string& name) {
  JDNCOMPONENTS dn{};
  Parsed p{jurix_name_parse(0, nullptr, name.c_str(), &dn, sizeof dn), {}, {}};
  if (p.status != 0) return p;
  // The components must point into the caller's text, not into a copy.
  if (dn.cn) {
    EXPECT_GE(dn.cn, name.c_str());
    EXPECT_LE(dn.cn + dn.cn_length, name.c_str() + name.size());
    // Inside a longer name a component ends at a slash and not at a NUL, so the length is needed.
    // In CN=Jane Doe/O=Example it starts at offset 3 and is 8 bytes long.
    p.cn.assign(dn.cn, dn.cn_length);
  }
  if (dn.o) {
    EXPECT_GE(dn.o, name.c_str());
    p.o.assign(dn.o, dn.o_length);
  }
  return p;
}

TEST(NameParse, ComponentsOfEachForm) {
  struct Case {
    std::string name, cn, o;
  };
  const Case cases[] = {
      {"CN=Jane Doe/OU=Sales/O=Example/C=DE", "Jane Doe", "Example"},
      {"cn=Jane Doe/o=Example", "Jane Doe", "Example"},
      {"O=Example", "", "Example"},
      {"Jane Doe/Sales/Example/DE", "Jane Doe", "Example"},
      {"Jane Doe/Example", "Jane Doe", "Example"},
      // Two letters last make a country only when an organisation can stand before it.
      {"Jane Doe/DE", "Jane Doe", "DE"},
      {"Jane Doe", "Jane Doe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.name);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.cn, c.cn);
    EXPECT_EQ(p.o, c.o);
  }
}

TEST(NameParse, NonAsciiComponentsKeepTheirBytes) {
  const std::string name = jurix::charset::to_jmbcs("CN=Jörg Müller/O=Bäckerei");
  Parsed p = parse(name);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(jurix::charset::to_utf8(p.cn), "Jörg Müller");
  EXPECT_EQ(jurix::charset::to_utf8(p.o), "Bäckerei");
}

TEST(NameParse, RefusesWhatIsNotAName) {
  // The list covers empty components, an unknown tag, tags out of order, a repeated organisation,
  // tagged and untagged parts mixed both ways, and seven untagged parts.
  for (const char* bad : {"", "CN=Jane//O=Example", "CN=/O=Example", "X=1/O=Example",
                          "O=Example/CN=Jane", "CN=Jane/O=A/O=B", "CN=Jane/Example",
                          "Jane/O=Example", "a/b/c/d/e/f/g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse(bad).status, jurix::names::kNotAName);
  }
  JDNCOMPONENTS dn{};
  EXPECT_EQ(jurix_name_parse(0, nullptr, nullptr, &dn, sizeof dn), JERR_BAD_ARGUMENT);
  // The name is well formed, so only the stated struct size of 100 can cause the refusal.
  EXPECT_EQ(jurix_name_parse(0, nullptr, "CN=a/O=b", &dn, 100), JERR_BAD_ARGUMENT);
}

TEST(NameAbbreviate, CanonicalLosesTagsOthersStay) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"CN=Jane Doe/OU=Sales/O=Example/C=DE", "Jane Doe/Sales/Example/DE"},
      {"CN=Server1/O=Example", "Server1/Example"},
      {"O=Example", "Example"},
      {"Jane Doe/Example", "Jane Doe/Example"},
      {"Jane Doe", "Jane Doe"},
      {"", ""},  // no name, as the MailServer of a person without a mail server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[257];
    // With the buffer full of x, the comparison can only succeed if the call wrote the closing NUL
    // itself, even for the empty name.
    std::memset(buf, 'x', sizeof buf);
    uint16_t len = 0;
    ASSERT_EQ(jurix_name_abbreviate(0, nullptr, c.in, buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(len, std::strlen(c.out));
  }
}

TEST(NameAbbreviate, ErrorsInsteadOfACutName) {
  // The full answer Server1/Example needs 16 bytes with its NUL. Cut to 8 it would read Server1,
  // which looks like a complete name, so an error is the only clear answer.
  char small[8];
  EXPECT_EQ(jurix_name_abbreviate(0, nullptr, "CN=Server1/O=Example", small, sizeof small, nullptr),
            JERR_BUFFER_TOO_SMALL);
  char buf[257];
  EXPECT_EQ(jurix_name_abbreviate(0, nullptr, "CN=a/X=b", buf, sizeof buf, nullptr),
            jurix::names::kNotAName);
}

}  // namespace
