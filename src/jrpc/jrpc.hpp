#pragma once
// The RPC relay between a browser WebSocket at "/jrpc-wss" and a Pelmar server's RPC port: its
// error type, the client's JSON control message and the routes. The first packet is read in
// jrpc/packet.hpp, the server's byte stream is cut into frames in jrpc/stream.hpp, and the relay
// session itself is jrpc/relay.hpp.

#include <string>
#include <string_view>
#include <variant>

#include "japi/japi.hpp"
#include "jrpc/relay.hpp"
#include "util/expected.hpp"
#include "web/route.hpp"
#include "web/websocket.hpp"

namespace tovek::config {
class ConfigStore;
}

namespace tovek::jrpc {

inline constexpr std::string_view LOG_TARGET = "tovek::jrpc";

// An I/O failure: of a socket, or of reading a packet or the framed stream.
struct IoError {
  enum class Kind : unsigned char {
    InvalidInput,
    UnexpectedEof,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    Other
  };
  Kind kind = Kind::Other;
  int code = 0;  // the operating system's error number, 0 when the failure is not the system's
  std::string message;

  // The error of a system call or socket operation: its kind from the error number.
  static IoError from_os(int code, std::string message);
  // IoError { kind: Other, message: "bytes remaining on stream" }, with "code: 104, " for a
  // system error.
  std::string debug() const;
};

std::string_view kind_name(IoError::Kind kind);

// "WsError { kind: Closed, message: "..." }".
std::string debug_text(const web::WsError& e);

// The relay's error. Its debug text, which the relay logs, is the variant's name, followed for
// the first three by the carried error's own debug text in parentheses.
class JrpcError {
 public:
  enum class Kind : unsigned char { IOError, WssWriteError, JurixError, InvalidPacket, CommunicationError };

  static JrpcError io(IoError e) { return JrpcError(Kind::IOError, std::move(e)); }
  static JrpcError wss_write(web::WsError e) { return JrpcError(Kind::WssWriteError, std::move(e)); }
  static JrpcError jurix(japi::JurixError e) { return JrpcError(Kind::JurixError, std::move(e)); }
  static JrpcError invalid_packet() { return JrpcError(Kind::InvalidPacket, std::monostate{}); }
  static JrpcError communication() { return JrpcError(Kind::CommunicationError, std::monostate{}); }

  Kind kind() const { return kind_; }
  const IoError* io_error() const { return std::get_if<IoError>(&carried_); }
  const web::WsError* ws_error() const { return std::get_if<web::WsError>(&carried_); }
  const japi::JurixError* jurix_error() const { return std::get_if<japi::JurixError>(&carried_); }

  std::string debug() const;

 private:
  using Carried = std::variant<std::monostate, IoError, web::WsError, japi::JurixError>;
  JrpcError(Kind k, Carried c) : kind_(k), carried_(std::move(c)) {}
  Kind kind_;
  Carried carried_;
};

// The client's control message, sent as a WebSocket text message: {"command": "pause"}. Members
// other than "command" are ignored; a missing, repeated or non-string "command", any other JSON
// value and text after the value are errors; a one-element array ["pause"] reads like the object.
struct JrpcTextMessage {
  std::string command;

  // The message, or the reader's error text (with line and column).
  static Expected<JrpcTextMessage, std::string> parse(std::string_view text);
};

// GET "/jrpc-wss" at "/" of both listeners, with the framework's default rank and no session
// guard: `proxy`, or `proxy_with_delay` when `delay_jrpc_in_ms` is an integer above 0, which waits
// that long (read again for each request) before it answers the upgrade. A request that is no
// WebSocket upgrade is forwarded with 400.
web::Route jrpc_route(const config::ConfigStore& store);
web::Route jrpc_route();

// The relay session that the WebSocket channel of both routes runs after the upgrade; tests
// shorten its waits.
web::WsHandler jrpc_channel(RelayTimes times = {});

}  // namespace tovek::jrpc
