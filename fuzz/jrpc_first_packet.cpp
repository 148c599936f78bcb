// The relay's first packet: any bytes through extract_packet_string.
//
// Properties: a packet of 60 bytes or fewer never names a server; a name found is the value of a
// type-19 item with one NUL after it, so it is never longer than the packet; the packet comes back
// unchanged.

#include <string>

#include "fuzz_support.hpp"
#include "jrpc/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(tovek::fuzz::text(data, size));
  auto r = tovek::jrpc::extract_packet_string(input);
  if (!r) {
    const std::string debug = r.error().debug();
    FUZZ_CHECK(debug == "InvalidPacket" || debug.starts_with("IOError(IoError { kind: "));
    return 0;
  }
  FUZZ_CHECK(size > 60);
  FUZZ_CHECK(r->packet == input);
  FUZZ_CHECK(!r->server_name.empty() && r->server_name.back() == '\0');
  FUZZ_CHECK(r->server_name.size() + 4 <= input.size() + 1);
  FUZZ_CHECK(input.find(r->server_name.substr(0, r->server_name.size() - 1)) != std::string::npos);
  return 0;
}
