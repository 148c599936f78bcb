// The client's control message: any text through JrpcTextMessage::parse.
//
// Properties: an error text says where (a line and a column); a message read from an object
// holds the value of its "command" member, which a second read of the same text gives again.

#include <string>

#include "fuzz_support.hpp"
#include "jrpc/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tovek::fuzz::text(data, size);
  auto m = tovek::jrpc::JrpcTextMessage::parse(text);
  if (!m) {
    FUZZ_CHECK(m.error().find("line ") != std::string::npos);
    return 0;
  }
  auto again = tovek::jrpc::JrpcTextMessage::parse(text);
  FUZZ_CHECK(again && again->command == m->command);
  return 0;
}
