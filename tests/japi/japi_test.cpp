/*
 * Checks the basic conversions between platform and program: status words to errors, text in both
 * directions, string lists and 16-byte ids. Most cases need only the returned value, so they
 * compare exact bytes and lengths, including the terminating NUL. Where the platform's own wording
 * or character mapping decides the result, the checks hold only to the parts that do not depend on
 * it.
 */
#include "japi/japi.hpp"

#include <gtest/gtest.h>

#include "jurixlib.h"

namespace tovek::japi {
namespace {

TEST(JurixError, StatusBecomesCodeAndFullCode) {
  EXPECT_TRUE(check(0).has_value());
  // The code is the low 14 bits of the status, and fullcode keeps all 16: 0x4222 gives 546 and
  // 0xffff gives 16383.
  struct Case {
    uint16_t status, code;
    const char* shown;
  } cases[] = {{546, 546, "(0x0222)"}, {0xffff, 16383, "(0xffff)"}, {0x4000 | 546, 546, "(0x4222)"}};
  for (const auto& c : cases) {
    auto e = check(c.status).error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.fullcode, c.status);
    EXPECT_FALSE(e.message);
    const std::string text = e.text();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the platform's wording open.
    EXPECT_EQ(text.rfind("Jurix Error(" + std::to_string(c.code) + "): " + c.shown + " ", 0), 0u)
        << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line without a message";
  }
}

TEST(JurixError, MessageAddsDetailsLineAndDebugForm) {
  auto e = JurixError::from_status(546).with_message("no \"item\"\n");
  const std::string text = e.text();
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The message brings its own newline and the text adds another, hence two at the end.
  EXPECT_EQ(text.substr(nl + 1), "details: no \"item\"\n\n");
  EXPECT_EQ(e.debug(), R"(JurixError { code: 546, fullcode: 546, message: Some("no \"item\"\n") })");
  EXPECT_EQ(JurixError::from_status(5).debug(), "JurixError { code: 5, fullcode: 5, message: None }");
  // A later message replaces the earlier one.
  EXPECT_EQ(*std::move(e).with_message("x").message, "x");
}

TEST(Text, TranslationRoundTripsAndIsNotUtf8) {
  for (std::string s : {"", "plain", "Grüße, 日本語 and 🙂"}) {
    const std::string p = string_to_jmbcs(s);
    // The extra byte is the terminating NUL. It is passed back in below and must vanish from the
    // result.
    ASSERT_EQ(p.size(), s.size() + 1);
    EXPECT_EQ(p.back(), '\0');
    auto back = jmbcs_to_string(p.data(), static_cast<uint32_t>(p.size()));
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, s);
  }
  // The platform character set is not UTF-8: non-ASCII text must be translated both ways.
  const std::string p = string_to_jmbcs("ü");
  EXPECT_NE(p.substr(0, 2), "ü");
  auto raw = jmbcs_to_string("\xc3\xbc", 2);  // UTF-8 bytes handed over as if they were platform text
  EXPECT_TRUE(!raw || *raw != "ü");
}

TEST(Text, TrailingNulsGoInnerNulsStay) {
  const char zeros[16] = {};
  EXPECT_EQ(jmbcs_to_string(zeros, sizeof zeros).value(), "");
  EXPECT_EQ(jmbcs_to_string("", 0).value(), "");
  const char tail[] = {'a', 'b', 0, 0, 0};
  EXPECT_EQ(jmbcs_to_string(tail, sizeof tail).value(), "ab");
  const char inner[] = {'a', 0, 'b', 0};
  // The length 3 is needed because a plain literal would end at the inner NUL.
  EXPECT_EQ(jmbcs_to_string(inner, sizeof inner).value(), std::string("a\0b", 3));
}

TEST(Text, InvalidConversionIsCodeZeroWithMessage) {
  // 0x80 ^ 0x40 = 0xc0: a lone lead byte once translated, whatever the exact mapping.
  const char bad[] = {'o', 'k', '\x80', '\x80'};
  auto r = jmbcs_to_string(bad, sizeof bad);
  if (r) GTEST_SKIP() << "the platform's mapping turns these bytes into valid UTF-8";
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(r.error().fullcode, 0);
  ASSERT_TRUE(r.error().message);
  // The offset counts from zero: 'o' and 'k' are bytes 0 and 1.
  EXPECT_NE(r.error().message->find("byte 2"), std::string::npos) << *r.error().message;
}

TEST(Text, ListsAndCStrings) {
  EXPECT_EQ(strings_to_jmbcs({}), "");
  // Each string carries its own NUL, 2 + 3 bytes here, so an empty list gives no bytes.
  EXPECT_EQ(strings_to_jmbcs({"a", "bc"}), std::string("a\0bc\0", 5));
  const std::string c = to_cstring("ü");
  EXPECT_EQ(c, "ü");  // untranslated
  EXPECT_EQ(c.c_str()[c.size()], '\0');
}

TEST(Unid, WordsInPlatformOrder) {
  uint8_t zero[16] = {};
  EXPECT_EQ(unid_to_text(zero), std::string(32, '0'));
  uint8_t seq[16];
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);
  // Each half of eight bytes is printed from its last byte to its first: 07 down to 00, then 0F
  // down to 08.
  EXPECT_EQ(unid_to_text(seq), "07060504030201000F0E0D0C0B0A0908");
}

}  // namespace
}  // namespace tovek::japi
