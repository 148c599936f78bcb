/*
 * Finds the destination's name in a session's first packet by walking its item list, and returns
 * the name with the untouched packet.
 */
#include "jrpc/packet.hpp"

#include <cstdint>
#include <optional>

namespace tovek::jrpc {
namespace {

constexpr std::size_t SHORTEST_PACKET = 61;
constexpr std::int64_t ITEM_LIST_BASE = 59;
constexpr std::size_t N_OFFSET = 33;

std::uint16_t u16_at(const std::string& p, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[at]) |
                                    (static_cast<unsigned char>(p[at + 1]) << 8));
}

}  // namespace

Expected<PacketString, JrpcError> extract_packet_string(std::string packet) {
  // This also keeps the read of N, at bytes 33 and 34, inside the packet.
  if (packet.size() < SHORTEST_PACKET) return make_unexpected(JrpcError::invalid_packet());
  // The cast gives the sign: bytes FF FF are -1, so the list starts at 58.
  const auto n = static_cast<std::int16_t>(u16_at(packet, N_OFFSET));
  // 64-bit positions: a skipped item may push the position past the end, and lengths add up.
  std::int64_t pos = ITEM_LIST_BASE + n;
  if (pos < 0)
    return make_unexpected(JrpcError::io({IoError::Kind::InvalidInput, 0, "item list before the start of the packet"}));

  const auto size = static_cast<std::int64_t>(packet.size());
  std::optional<std::string> name;
  // Signed arithmetic ends the loop once a skip has passed the end: size 70 and pos 80 give -10.
  // One to three trailing bytes are ignored.
  while (size - pos >= 4) {
    const std::uint16_t type = u16_at(packet, static_cast<std::size_t>(pos));
    const std::uint16_t length = u16_at(packet, static_cast<std::size_t>(pos) + 2);
    pos += 4;
    if (type != SERVER_NAME_ITEM) {
      pos += length;
      continue;
    }
    if (size - pos < length)
      return make_unexpected(JrpcError::io({IoError::Kind::UnexpectedEof, 0, "server name past the end of the packet"}));
    // The name is copied out, and replaces an earlier one, before the packet is moved into the
    // result.
    name.emplace(packet, static_cast<std::size_t>(pos), length);
    name->push_back('\0');
    pos += length;
  }
  if (!name) return make_unexpected(JrpcError::invalid_packet());
  return PacketString{std::move(*name), std::move(packet)};
}

}  // namespace tovek::jrpc
