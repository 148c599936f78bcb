/*
 * Sorts socket and system failures into the relay's error kinds and writes errors as debug text
 * for the log. A Boost error code becomes an IoError through io_error_of, which leaves system
 * errors to from_os. JrpcError::debug then wraps the text of whichever error it carries.
 */
#include "jrpc/error.hpp"

#include <boost/asio/error.hpp>
#include <fmt/core.h>

#include <cerrno>

#include "util/text.hpp"

namespace tovek::jrpc {

namespace {

std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::ConnectionRefused: return "ConnectionRefused";
    case IoError::Kind::ConnectionReset: return "ConnectionReset";
    case IoError::Kind::ConnectionAborted: return "ConnectionAborted";
    case IoError::Kind::BrokenPipe: return "BrokenPipe";
    case IoError::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new kind lacks a case.
  return "Other";
}

}  // namespace

IoError IoError::from_os(int code, std::string message) {
  Kind kind = Kind::Other;
  switch (code) {
    case ECONNREFUSED: kind = Kind::ConnectionRefused; break;
    case ECONNRESET: kind = Kind::ConnectionReset; break;
    case ECONNABORTED: kind = Kind::ConnectionAborted; break;
    case EPIPE: kind = Kind::BrokenPipe; break;
    case EINVAL: kind = Kind::InvalidInput; break;
    // Other system errors, such as ETIMEDOUT, keep the kind Other, but their number and message
    // still reach the log.
    default: break;
  }
  return IoError{kind, code, std::move(message)};
}

std::string IoError::debug() const {
  // Zero marks a failure that is not the system's, so the code is left out of the text.
  if (code != 0)
    return fmt::format("IoError {{ kind: {}, code: {}, message: {} }}", kind_name(kind), code, text::quoted(message));
  return fmt::format("IoError {{ kind: {}, message: {} }}", kind_name(kind), text::quoted(message));
}

IoError io_error_of(const boost::system::error_code& ec) {
  // The category is tested first because a number has meaning only within its category. Asio's eof
  // belongs to a category of its own, so it falls through to the next test.
  if (ec.category() == boost::system::system_category()) return IoError::from_os(ec.value(), ec.message());
  if (ec == boost::asio::error::eof) return {IoError::Kind::UnexpectedEof, 0, ec.message()};
  return {IoError::Kind::Other, 0, ec.message()};
}

std::string debug_text(const web::WsError& e) {
  std::string_view kind = "Other";
  switch (e.kind) {
    case web::WsErrorKind::Closed: kind = "Closed"; break;
    case web::WsErrorKind::TooBig: kind = "TooBig"; break;
    case web::WsErrorKind::Cancelled: kind = "Cancelled"; break;
    case web::WsErrorKind::Other: break;
  }
  return fmt::format("WsError {{ kind: {}, message: {} }}", kind, text::quoted(e.message));
}

std::string JrpcError::debug() const {
  switch (kind_) {
    // std::get throws if the variant holds another type; the private constructor leaves the
    // pairing of kind and carried error to the factory functions.
    case Kind::IOError: return "IOError(" + std::get<IoError>(carried_).debug() + ")";
    case Kind::WssWriteError: return "WssWriteError(" + debug_text(std::get<web::WsError>(carried_)) + ")";
    case Kind::JurixError: return "JurixError(" + std::get<japi::JurixError>(carried_).debug() + ")";
    case Kind::InvalidPacket: return "InvalidPacket";
    case Kind::CommunicationError: return "CommunicationError";
  }
  return "CommunicationError";
}

}  // namespace tovek::jrpc
