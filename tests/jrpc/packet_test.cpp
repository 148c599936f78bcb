// The first packet: where the item list starts, which name item counts, and which packets fail.
#include <gtest/gtest.h>

#include "jrpc/packet.hpp"

namespace tovek::jrpc {
namespace {

std::string item(std::uint16_t type, std::string_view value, std::optional<std::uint16_t> length = {}) {
  const std::uint16_t l = length.value_or(static_cast<std::uint16_t>(value.size()));
  std::string out{static_cast<char>(type & 0xff), static_cast<char>(type >> 8), static_cast<char>(l & 0xff),
                  static_cast<char>(l >> 8)};
  return out + std::string(value);
}

// 59 fixed bytes with N at offset 33, N bytes of padding when N is positive, then the items.
std::string packet(std::int16_t n, const std::string& items) {
  std::string p(59, '\x5a');
  p[33] = static_cast<char>(static_cast<std::uint16_t>(n) & 0xff);
  p[34] = static_cast<char>(static_cast<std::uint16_t>(n) >> 8);
  if (n > 0) p += std::string(static_cast<std::size_t>(n), '\0');
  return p + items;
}

struct Case {
  const char* what;
  std::string packet;
  std::optional<std::string> name;  // none: the error below, by its debug text
  std::string error = "InvalidPacket";
};

TEST(FirstPacket, Table) {
  std::string vector(59, '\0');
  vector += std::string("\x13\x00\x0d\x00", 4) + "Mail1/Example";
  ASSERT_EQ(vector.size(), 76u);

  // The list at offset 0 (N = -59): the name item overlaps the fixed part, the zero bytes after it
  // are empty items of type 0, and the one that reads N (at 33) as its length runs past the end.
  std::string at_zero(70, '\0');
  at_zero.replace(0, 7, item(19, "abc"));
  at_zero[33] = static_cast<char>(0xc5);
  at_zero[34] = static_cast<char>(0xff);

  std::string past_end(70, '\0');
  past_end[33] = 100;

  const std::vector<Case> cases = {
      {"the 76-byte vector", vector, std::string("Mail1/Example\0", 14)},
      {"60 bytes", std::string(60, '\0'), std::nullopt},
      {"61 bytes, N = 0: two bytes of list", std::string(61, '\0'), std::nullopt},
      {"N = -59: the list at offset 0", at_zero, std::string("abc\0", 4)},
      {"N = -60", packet(-60, item(19, "x") + "pad"), std::nullopt,
       "IOError(IoError { kind: InvalidInput, message: \"item list before the start of the packet\" })"},
      {"N past the end: no items", past_end, std::nullopt},
      {"no name item", packet(0, item(7, "abc") + item(8, "")), std::nullopt},
      {"the last name wins", packet(3, item(19, "first") + item(2, "skip") + item(19, "second")),
       std::string("second\0", 7)},
      {"an empty name", packet(0, item(19, "")), std::string("\0", 1)},
      {"a name running past the end after a good one", packet(0, item(19, "good") + item(19, "sho", 9)),
       std::nullopt, "IOError(IoError { kind: UnexpectedEof, message: \"server name past the end of the packet\" })"},
      {"another item running past the end: the name before it stands",
       packet(0, item(19, "kept") + item(4, "abc", 60000)), std::string("kept\0", 5)},
      {"three trailing bytes are ignored", packet(0, item(19, "m") + "xyz"), std::string("m\0", 2)},
      {"platform text passes as bytes", packet(0, item(19, "M\xc3\xbc\x01")), std::string("M\xc3\xbc\x01\0", 5)},
  };
  for (const auto& c : cases) {
    auto r = extract_packet_string(c.packet);
    if (c.name) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().debug();
      EXPECT_EQ(r->server_name, *c.name) << c.what;
      EXPECT_EQ(r->packet, c.packet) << c.what << ": the packet must be kept unchanged";
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().debug(), c.error) << c.what;
    }
  }
}

TEST(FirstPacket, ErrorDebugTexts) {
  EXPECT_EQ(JrpcError::invalid_packet().debug(), "InvalidPacket");
  EXPECT_EQ(JrpcError::communication().debug(), "CommunicationError");
  EXPECT_EQ(JrpcError::io({IoError::Kind::Other, 0, "bytes remaining on stream"}).debug(),
            "IOError(IoError { kind: Other, message: \"bytes remaining on stream\" })");
  EXPECT_EQ(JrpcError::io(IoError::from_os(104, "Connection reset by peer")).debug(),
            "IOError(IoError { kind: ConnectionReset, code: 104, message: \"Connection reset by peer\" })");
  EXPECT_EQ(JrpcError::wss_write({web::WsErrorKind::Closed, "closed"}).debug(),
            "WssWriteError(WsError { kind: Closed, message: \"closed\" })");
  EXPECT_EQ(JrpcError::jurix(japi::JurixError::from_status(0x4222)).debug(),
            "JurixError(JurixError { code: 546, fullcode: 16930, message: None })");
}

}  // namespace
}  // namespace tovek::jrpc
