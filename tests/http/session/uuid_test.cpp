// Uuid's text form both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "http/session/uuid.hpp"

namespace tovek::http::session {
namespace {

TEST(Uuid, TextFormRoundTripsInLowerCase) {
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0x10 * i + 0x0f - i);
  EXPECT_EQ(u.to_string(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(Uuid::parse(u.to_string()), u);
  EXPECT_EQ(Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), u);
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, MalformedTextIsRejected) {
  for (const char* text : {
           "",
           "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",    // one digit short
           "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",  // one digit long
           "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-",   // dash moved
           "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0",   // not a dash
           "0f1e2d3g-4b5a-6978-8796-a5b4c3d2e1f0",   // not hexadecimal
           "{f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::parse(text));
  }
}

// Identifiers that differ in one late byte (as consecutive time-ordered ones do) hash apart.
TEST(Uuid, HashSpreadsNearbyIdentifiers) {
  std::unordered_set<std::size_t> hashes;
  for (int i = 0; i < 256; ++i) {
    Uuid u;
    u.bytes[15] = static_cast<uint8_t>(i);
    hashes.insert(std::hash<Uuid>{}(u) & 0xff);  // the low bits pick the bucket
  }
  EXPECT_GT(hashes.size(), 128u);
}

// Version 7: the Unix time in milliseconds up front, version and variant bits in place, and the
// rest random, so two identifiers made in the same millisecond still differ.
TEST(Uuid, NewIdentifiersAreTimeOrderedVersion7) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const Uuid a = Uuid::new_v7(), b = Uuid::new_v7();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  for (const Uuid& u : {a, b}) {
    EXPECT_EQ(u.version(), 7u);
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);  // the RFC's variant
    int64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[i];
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(Uuid::parse(u.to_string()), u);
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovek::http::session
