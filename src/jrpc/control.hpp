#pragma once
// The client's control message, which pauses and resumes the server's direction of a relay.

#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace tovek::jrpc {

// The client's control message, sent as a WebSocket text message: {"command": "pause"}. Members
// other than "command" are ignored; a missing, repeated or non-string "command", any other JSON
// value and text after the value are errors; a one-element array ["pause"] reads like the object.
struct JrpcTextMessage {
  std::string command;

  // The message, or the reader's error text (with line and column).
  static Expected<JrpcTextMessage, std::string> parse(std::string_view text);
};

}  // namespace tovek::jrpc
