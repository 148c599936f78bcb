// Base64 in both alphabets: round trips, and the texts a strict decoder refuses.
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace tovek::base64 {
namespace {

TEST(Base64, RoundTripsAndKnownTexts) {
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode_url("\xfb\xff"), "-_8");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(decode(encode(bytes)), bytes);
    EXPECT_EQ(decode_url(encode_url(bytes)), bytes);
  }
}

TEST(Base64, StrictDecoding) {
  for (const char* bad : {"Zm8", "Zm9=", "Zm===", "Zm8=Zm8=", "Zm8*", "Zm-_"}) EXPECT_FALSE(decode(bad)) << bad;
  for (const char* bad : {"Zm8=", "Z", "Zm9", "Zm+/", "Zm8 "}) EXPECT_FALSE(decode_url(bad)) << bad;
  EXPECT_EQ(decode_url("Zm8"), "fo");
}

// The checked decoder refuses what decode refuses, and says why.
TEST(Base64, CheckedDecodingNamesTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v", "ok"},
      {"Zg", "Invalid input length."},             // padding missing
      {"Zg=", "Invalid input length."},            // half of it
      {"Zm9vY", "Invalid input length."},
      {"Zm9v====", "Invalid byte 61, offset 4."},  // padding where data belongs
      {"Z===", "Invalid byte 61, offset 1."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // leftover bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid byte 32, offset 2."},  // a stray character before a wrong length
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"-_8=", "Invalid byte 45, offset 0."},  // the other alphabet
  };
  for (const auto& [text, fault] : cases) {
    auto checked = decode_checked(text);
    EXPECT_EQ(checked ? "ok" : checked.error().display(), fault) << text;
    EXPECT_EQ(checked.has_value(), decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tovek::base64
