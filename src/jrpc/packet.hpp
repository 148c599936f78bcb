#pragma once
// The first packet of a relay session: the client's first binary WebSocket message, which names
// the destination server and is then forwarded to it unchanged.
//
// Layout (numbers little-endian): 33 opaque bytes, N (int16) at offset 33, 24 opaque bytes, then
// from offset 59 + N to the end a list of items {type uint16, length L uint16, L bytes}. N may be
// negative down to -59 (the list then overlaps the fixed part) or point past the end (no items).
// The item of type 19 holds the server's name in the platform character set, unterminated.

#include <cstdint>
#include <string>

#include "jrpc/error.hpp"
#include "util/expected.hpp"

namespace tovek::jrpc {

inline constexpr std::uint16_t SERVER_NAME_ITEM = 19;

struct PacketString {
  std::string server_name;  // the name's bytes followed by one NUL
  std::string packet;       // the packet, unchanged
};

// Reads the server name out of `packet`, which it takes over. Errors: InvalidPacket for a packet
// of 60 bytes or fewer or one without a name item; IOError (InvalidInput) when the list would
// start before the packet; IOError (UnexpectedEof) for a name item longer than what is left, even
// after an earlier good one. The last name item wins; items of other types are skipped unchecked,
// so one that runs past the end only ends the scan.
Expected<PacketString, JrpcError> extract_packet_string(std::string packet);

}  // namespace tovek::jrpc
