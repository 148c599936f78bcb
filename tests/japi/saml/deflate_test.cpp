/*
 * Checks raw deflate packing and bounded inflating. What deflate_raw packs, inflate_raw must give
 * back unchanged, and input that is not one complete stream within the bound must come back as an
 * error, not as partial text. The last test drives zlib directly to pack its large input.
 */
#include "japi/saml/deflate.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

namespace tovek::japi::saml {
namespace {

TEST(Deflate, RawStreamsRoundTrip) {
  for (const std::string& text : {std::string(), std::string("<samlp:LogoutResponse/>"), std::string(100000, 'a')}) {
    auto packed = deflate_raw(text);
    ASSERT_TRUE(packed);
    // Raw: no zlib header (0x78 ..) in front.
    if (!packed->empty()) {
      EXPECT_NE(static_cast<unsigned char>((*packed)[0]), 0x78);
    }
    // The bound is exactly the text's length, 0 for the empty text, so a result that just fits
    // must pass.
    auto back = inflate_raw(*packed, text.size());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
  }
}

TEST(Deflate, InflateRefusesWhatIsNotOneWholeStreamWithinTheBound) {
  // 4000 bytes, so the bound of 3999 below is one byte short.
  const std::string packed = *deflate_raw(std::string(4000, 'x'));
  struct Case {
    const char* name;
    std::string input;
    std::size_t bound;
  };
  const Case cases[] = {
      {"corrupt", "\xff\xff\xff\xff", 1 << 20},
      {"cut before the final block", packed.substr(0, packed.size() / 2), 1 << 20},
      {"bytes after the end", packed + "x", 1 << 20},
      {"larger than the bound", packed, 3999},
      {"empty", "", 1 << 20},
  };
  for (const Case& c : cases) EXPECT_FALSE(inflate_raw(c.input, c.bound)) << c.name;
}

TEST(Deflate, ABombStopsAtTheBound) {
  // 64 MiB of zeros packs into about 64 KiB; inflating stops once the bound is passed.
  z_stream s{};
  // Negative window bits select a raw stream, the form inflate_raw reads.
  ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(64u << 20, '\0');
  // deflateBound gives room for the single Z_FINISH call below to end the stream.
  std::string bomb(deflateBound(&s, zeros.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  s.avail_in = static_cast<uInt>(zeros.size());
  s.next_out = reinterpret_cast<Bytef*>(bomb.data());
  s.avail_out = static_cast<uInt>(bomb.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  bomb.resize(s.total_out);
  deflateEnd(&s);
  auto out = inflate_raw(bomb, 256 * 1024);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("larger than"), std::string::npos) << out.error();
}

}  // namespace
}  // namespace tovek::japi::saml
