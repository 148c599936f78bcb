#pragma once
// The WebSocket side of an upgraded connection: one stream type over the plain or the TLS socket.
// Limits: a message of at most 64 MiB, a frame of at most 16 MiB (a larger one ends the session
// with the "message too big" close code). permessage-deflate is off; Beast answers pings and
// close frames itself, and on_control shows them to the handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/shutdown.hpp"
#include "web/task.hpp"

namespace tovek::web {

// A message read into the stream's own buffer: valid until the next read.
struct WsMessageView {
  bool binary = false;
  std::span<const std::uint8_t> data;
};

enum class WsControl : unsigned char { Ping, Pong, Close };

enum class WsErrorKind : unsigned char {
  Closed,     // the peer closed the session with a close frame
  TooBig,     // a message or frame over its limit
  Cancelled,  // the read or write was cancelled (shutdown, cancel)
  Other,      // any other transport or protocol failure
};
struct WsError {
  WsErrorKind kind;
  std::string message;
};

inline constexpr std::size_t kWsMessageLimit = 64u * 1024 * 1024;
inline constexpr std::size_t kWsFrameLimit = 16u * 1024 * 1024;

class WsStream {
 public:
  struct Impl;
  explicit WsStream(std::unique_ptr<Impl> impl);
  ~WsStream();
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;

  // Reads one whole message into the stream's buffer, which is kept from one message to the next
  // (a buffer grown for a very large message is let go at the next read). One read at a time; a
  // write may run at the same time. A read that is cancelled (for instance by racing it against
  // ShutdownHandle::wait) ends the session: the stream can then only be closed. A message over
  // `limit` (from 1 to kWsMessageLimit) is refused as one over the stream's own limit is: at the
  // head of the frame that would take it past, before its payload, with close 1009.
  Task<Expected<WsMessageView, WsError>> read_view(std::size_t limit = kWsMessageLimit);
  // Writes one whole message (not fragmented). One write at a time.
  Task<Expected<void, WsError>> write(std::span<const std::uint8_t> data, bool binary);
  // Writes the first of `messages`, and with it as many of those behind as the connection takes
  // at once: their frames go out gathered, several in one system call where the socket has room.
  // It ends at the first boundary between messages that the connection did not take at once (the
  // message under way is always finished), so a caller that decides before each write (a pause)
  // holds back the rest. Answers how many messages went out, at least one. One write at a time.
  Task<Expected<std::size_t, WsError>> write_some(std::span<const std::span<const std::uint8_t>> messages, bool binary);
  Task<Expected<void, WsError>> write_text(std::string_view text);
  // Sends a close frame with the normal code and waits for the peer's answer.
  Task<Expected<void, WsError>> close();
  // Ends the session without a close frame: the read and the write under way complete with
  // Cancelled, as does every later one, and nothing more is sent or taken. The connection stays
  // open for close_lingering().
  void cancel();
  // Ends the session without a close frame of its own and closes the connection by the lingering
  // close (web/lingering.hpp): what was sent reaches the peer even while it is still sending.
  // The listener's shutdown cuts it short when the grace period is over.
  Task<void> close_lingering();

  // Called for every control frame received (from within read_view()).
  void on_control(std::function<void(WsControl, std::string_view payload)> callback);

  // The peer's address text ("-" when unknown), and whether the connection is TLS.
  const std::string& peer() const;
  bool is_tls() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What an upgraded route runs: the open stream and the server's shutdown handle. When the handler
// returns, the connection is closed by close_lingering() (without a close frame of its own unless
// the handler sent one), unless the handler closed it itself.
using WsHandler = std::function<Task<void>(WsStream&, ShutdownHandle)>;

}  // namespace tovek::web
