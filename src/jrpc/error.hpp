#pragma once
// The relay's errors and its log target: what the first packet's reader, the framed reader and
// the relay session report, and the debug texts they are logged with.

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "japi/japi.hpp"
#include "web/websocket.hpp"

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

// The failure of a socket operation: a system error by its number, the end of the stream as
// UnexpectedEof, anything else as Other.
IoError io_error_of(const boost::system::error_code& ec);

// "WsError { kind: Closed, message: "..." }".
std::string debug_text(const web::WsError& e);

// The relay's error. Its debug text, which the relay logs, is the variant's name, followed for
// the first three by the carried error's own debug text in parentheses.
class JrpcError {
 public:
  static JrpcError io(IoError e) { return JrpcError(Kind::IOError, std::move(e)); }
  static JrpcError wss_write(web::WsError e) { return JrpcError(Kind::WssWriteError, std::move(e)); }
  static JrpcError jurix(japi::JurixError e) { return JrpcError(Kind::JurixError, std::move(e)); }
  static JrpcError invalid_packet() { return JrpcError(Kind::InvalidPacket, std::monostate{}); }
  static JrpcError communication() { return JrpcError(Kind::CommunicationError, std::monostate{}); }

  std::string debug() const;

 private:
  enum class Kind : unsigned char { IOError, WssWriteError, JurixError, InvalidPacket, CommunicationError };
  using Carried = std::variant<std::monostate, IoError, web::WsError, japi::JurixError>;
  JrpcError(Kind k, Carried c) : kind_(k), carried_(std::move(c)) {}
  Kind kind_;
  Carried carried_;
};

}  // namespace tovek::jrpc
