// The platform character set and the status texts.

#include <gtest/gtest.h>

#include <string>

#include "core/charset.hpp"
#include "core/status.hpp"
#include "jurixlib.h"

namespace {

// Eight '#' bytes follow the capacity, so a call that writes too far shows up as a changed guard.
// Just the first n bytes are returned, which lets the tests compare the result directly with a
// string.
std::string translate(uint16_t mode, const std::string& in, uint32_t cap) {
  std::string out(cap + 8, '#');  // guard bytes after the capacity
  const uint32_t n = jurix_translate(mode, in.data(), static_cast<uint32_t>(in.size()), out.data(), cap);
  EXPECT_LE(n, cap);
  EXPECT_EQ(out.substr(cap), std::string(8, '#')) << "wrote past the capacity";
  return out.substr(0, n);
}

TEST(Charset, NonAsciiRoundTripsAndKeepsLength) {
  const std::string text = "Grüße aus Köln, 東京, emoji 🎉, ascii ~";
  const std::string platform = translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, text, 200);
  // The sizes agree although the text mixes characters of one to four UTF-8 bytes. The capacity of
  // 200 is well above its length, so nothing is cut here.
  EXPECT_EQ(platform.size(), text.size());
  EXPECT_NE(platform, text);
  EXPECT_EQ(translate(JURIX_TRANSLATE_JMBCS_TO_UTF8, platform, 200), text);
  EXPECT_EQ(translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, "plain ASCII", 200), "plain ASCII");
}

TEST(Charset, UntranslatedNonAsciiDoesNotSurvive) {
  // UTF-8 handed to the platform as if it were JMBCS, or JMBCS taken as UTF-8, comes out wrong.
  for (const std::string text : {"é", "Grüße", "東京", "🎉"}) {
    const std::string wrong = translate(JURIX_TRANSLATE_JMBCS_TO_UTF8, text, 100);
    EXPECT_NE(wrong, text);
    EXPECT_FALSE(jurix::charset::valid_utf8(wrong)) << text;
    EXPECT_FALSE(jurix::charset::valid_utf8(jurix::charset::to_jmbcs(text))) << text;
  }
}

TEST(Charset, NulsPassAndCapacityCuts) {
  // The explicit length of 6 (a, NUL, two bytes of é, two NULs) keeps the text whole; without it
  // the string would end at the first NUL.
  const std::string with_nuls("a\0é\0\0", 6);
  const std::string there = translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, with_nuls, 100);
  // Fatal on a mismatch, because the next line indexes into the result.
  ASSERT_EQ(there.size(), 6u);
  EXPECT_EQ(there[1], '\0');
  EXPECT_EQ(translate(JURIX_TRANSLATE_JMBCS_TO_UTF8, there, 100), with_nuls);
  EXPECT_EQ(translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, "abcdef", 4), "abcd");
  EXPECT_EQ(translate(7, "abc", 10), "") << "an unknown mode writes nothing";
  // Called directly, since the helper passes real buffers: with null pointers and no capacity the
  // count must be 0.
  EXPECT_EQ(jurix_translate(24, nullptr, 5, nullptr, 0), 0u);
}

// The size counts the terminator, hence the strict n < size and the NUL expected at n. The format
// goes in as JMBCS and the result comes back as UTF-8, so callers can write both as ordinary
// literals.
std::string format(JSTATUS status, uint16_t size = 1000, const std::string& fmt = "%e") {
  std::string buf(size + 8u, '#');
  const std::string f = jurix::charset::to_jmbcs(fmt);
  const uint16_t n = jurix_format_error(buf.data(), f.c_str(), size, status);
  EXPECT_LT(n, size);
  EXPECT_EQ(buf[n], '\0');
  EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "wrote past the size";
  return jurix::charset::to_utf8(buf.substr(0, n));
}

TEST(FormatError, KnownUnknownAndFlaggedStatuses) {
  EXPECT_EQ(format(JERR_MQ_EMPTY), "The message queue is empty");
  EXPECT_EQ(format(0x8000 | JERR_MQ_EMPTY), format(JERR_MQ_EMPTY));
  EXPECT_EQ(format(0x4000 | JERR_BAD_HANDLE), format(JERR_BAD_HANDLE));
  // The bits 0x8000 and 0x4000 do not change the text: 0xc000 | 0x1234 still reports 0x1234, which
  // is 4096 + 512 + 48 + 4 = 4660.
  EXPECT_EQ(format(0x1234), "Unknown status 4660 (0x1234)");
  EXPECT_EQ(format(0xc000 | 0x1234), "Unknown status 4660 (0x1234)");
  EXPECT_NE(format(0xffff).find("not available"), std::string::npos);
}

TEST(FormatError, EveryStatusOfTheseServicesHasAText) {
  // This list is kept by hand, so a new status is checked only once it is named here too.
  for (JSTATUS s : {JERR_OK, JERR_MQ_EMPTY, JERR_BAD_HANDLE, JERR_BAD_ARGUMENT, JERR_NOT_INITIALIZED,
                    JERR_DATA_DIRECTORY, JERR_SETTINGS_FILE, JERR_CONTROL_STORE, JERR_NO_MEMORY,
                    JERR_FAULT_INJECTED, JERR_BUFFER_TOO_SMALL, JERR_ALREADY_INITIALIZED,
                    JERR_NO_SERVER_NAME, JERR_MQ_NOT_FOUND, JERR_MQ_EXISTS, JERR_MQ_TOO_LONG,
                    JERR_MQ_BUFFER, JERR_MQ_FULL, JERR_MQ_OWNER_GONE, JERR_TASK_NOT_RUNNING,
                    JERR_STAT_KIND, JERR_THREAD_NOT_INIT, JERR_OIDC_NOT_CONFIGURED, JERR_MISSING_ENTRY})
    EXPECT_TRUE(jurix::status_known(static_cast<JSTATUS>(s))) << s;
}

TEST(FormatError, FormatIsTranslatedAndCutStaysWithinSize) {
  EXPECT_EQ(format(JERR_MQ_EMPTY, 1000, "« %e » 100%%"), "« The message queue is empty » 100%");
  // Cut inside "é": the text ends before the character, never with half of it.
  const std::string cut = format(JERR_MQ_EMPTY, 3, "aé%e");
  // Size 3 leaves two bytes for text: "a" takes one, "é" needs two and is dropped whole.
  EXPECT_EQ(cut, "a");
  EXPECT_EQ(format(JERR_MQ_EMPTY, 1), "");
  EXPECT_EQ(jurix_format_error(nullptr, "%e", 100, 0), 0);
}

}  // namespace
