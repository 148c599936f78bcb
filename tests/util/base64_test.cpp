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

}  // namespace
}  // namespace tovek::base64
