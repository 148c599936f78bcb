#include "web/detail/websocket_impl.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "rt/as_tuple.hpp"
#include "rt/socket_io.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "web/detail/connection_registry.hpp"
#include "web/detail/lingering.hpp"
#include "web/detail/response_writer.hpp"
#include "web/detail/shutdown_state.hpp"

namespace tovek::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

using rt::kTuple;
// The read buffer stays from one message to the next up to this size; a larger one (grown for a
// large message) is let go, so that a session does not keep it for its whole life.
constexpr std::size_t kWsKeptBuffer = 256 * 1024;

// Messages gathered into one write at most: a head and a payload each, 64 pieces, what one
// sendmsg takes.
constexpr std::size_t kGathered = 32;
// Writes, or bytes written, before the stream lets the worker's other connections run: a socket
// with room takes every write at once, and the writer would otherwise keep the worker.
constexpr unsigned kWritesBeforeYield = 16;
constexpr std::size_t kBytesBeforeYield = 512 * 1024;

// The bytes one write takes: the TLS stream encrypts at most kBatch a call, so a frame that ended
// past them would send its tail on its own; the plain socket takes what the kernel has room for.
constexpr std::size_t write_batch(const PlainStream*) { return SIZE_MAX; }
constexpr std::size_t write_batch(const TlsStream*) { return TlsStream::kBatch; }

constexpr std::size_t kLongestHead = 10;

// What one write gathers: the messages' heads, the pieces of their frames, and where each message
// ends (in bytes, and in pieces). It lives while the write does, not with the connection.
struct Gathered {
  std::array<std::array<std::uint8_t, kLongestHead>, kGathered> heads;
  std::array<asio::const_buffer, 2 * kGathered> pieces;
  std::array<std::size_t, kGathered> message_end;
  std::array<std::size_t, kGathered> piece_end;
};

// The head of a frame the server sends: final, the opcode, the payload's length in its shortest
// form, no mask (as Beast writes it).
std::size_t frame_head(std::uint8_t* out, std::size_t size, bool binary) {
  out[0] = binary ? 0x82 : 0x81;
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return kLongestHead;
}

WsError to_ws_error(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return {WsErrorKind::Closed, ec.message()};
  if (ec == websocket::error::message_too_big)
    return {WsErrorKind::TooBig, ec.message()};
  if (ec == asio::error::operation_aborted || ec == beast::error::timeout) return {WsErrorKind::Cancelled, ec.message()};
  return {WsErrorKind::Other, ec.message()};
}

// The Sec-WebSocket-Accept that answers `key` (RFC 6455, 4.2.2): the base64 form of the SHA-1 of
// the key and the protocol's own name for itself.
std::string accept_of(std::string_view key) {
  const std::string keyed = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// What Beast is given to accept, in place of the request itself: the handshake that
// Request::websocket took, in the one form Beast takes too, so that Beast opens the stream and
// never answers the request otherwise. (Beast reads only the first of a repeated field, and its
// own refusals would be heads of its own.)
http::request<http::empty_body> handshake_of(std::string_view key) {
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "-");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

template <class Stream>
struct WsImpl final : WsStream::Impl {
  Stream stream;
  websocket::stream<HandOff<Stream>> ws;
  beast::flat_buffer buffer;
  std::function<void(WsControl, std::string_view)> control;
  bool peer_closed = false;  // a close frame came
  unsigned writes_unyielded = 0;
  std::size_t written_unyielded = 0;

  // After the peer's close frame the session has ended as the peer wished, even when the answer
  // to it could no longer be sent (a peer that drops the connection right after its close).
  WsError error_of(const beast::error_code& ec) const {
    if (peer_closed) return {WsErrorKind::Closed, ec.message()};
    return to_ws_error(ec);
  }

  explicit WsImpl(Stream&& s) : stream(std::move(s)), ws(stream) {
    beast::error_code ignored;
    stream.socket().non_blocking(true, ignored);  // for the writes' sends (the TLS stream's is already)
    ws.read_message_max(kWsMessageLimit);
    ws.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
  }

  asio::ip::tcp::socket& socket() override { return stream.socket(); }

  Task<Expected<void, WsError>> accept(const Request& req, const Response& res, const FixedFields& fixed,
                                       std::string ahead) override {
    // The stream's own timer must not cut a long session; the handshake has its own time-out.
    timed(stream).expires_never();
    const std::string key(text::trim_ows(req.header("Sec-WebSocket-Key").value_or("")));
    ws.next_layer().answer_with(switching_head(res, accept_of(key), fixed));
    ws.next_layer().read_first(std::move(ahead));
    auto [ec] = co_await ws.async_accept(handshake_of(key), kTuple);
    if (ec) co_return make_unexpected(to_ws_error(ec));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) peer_closed = true;
      if (!control) return;
      WsControl c = kind == websocket::frame_type::ping   ? WsControl::Ping
                    : kind == websocket::frame_type::pong ? WsControl::Pong
                                                          : WsControl::Close;
      control(c, std::string_view(payload.data(), payload.size()));
    });
    co_return Expected<void, WsError>{};
  }

  Task<Expected<WsMessageView, WsError>> read_view(std::size_t limit) override {
    buffer.clear();
    if (buffer.capacity() > kWsKeptBuffer) buffer.shrink_to_fit();
    // Beast bounds a message, not a frame, and checks its bound when a frame's header comes,
    // which each read_some takes before any byte of that frame. So before each piece the bound
    // is what the message holds so far plus one frame: a header announcing more than a frame
    // is refused with close 1009 before its payload is read, as a message over its own limit is.
    // (Beast takes a bound of 0 for none.)
    limit = std::clamp<std::size_t>(limit, 1, kWsMessageLimit);
    do {
      ws.read_message_max(std::min(buffer.size() + kWsFrameLimit, limit));
      auto [ec, n] = co_await ws.async_read_some(buffer, 0, kTuple);
      if (ec) co_return make_unexpected(error_of(ec));
    } while (!ws.is_message_done());
    auto data = buffer.data();
    co_return WsMessageView{ws.got_binary(),
                            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size())};
  }

  // Messages are written here, not by Beast: its write goes through asio::async_write, which
  // hands the stream 64 KiB at most a call, so a frame of 64 KiB and its head went out as two
  // system calls (and two packets), and one write took one message.
  Task<Expected<std::size_t, WsError>> write_some(std::span<const std::span<const std::uint8_t>> messages,
                                                  bool binary) override {
    if (messages.empty()) co_return std::size_t{0};
    auto& hand_off = ws.next_layer();
    while (!hand_off.take_turn()) co_await hand_off.async_wait_turn(asio::use_awaitable);
    auto sent = co_await send(messages, binary);
    hand_off.end_turn();
    for (std::size_t i = 0; sent && i < *sent; ++i) written_unyielded += messages[i].size();
    if (++writes_unyielded == kWritesBeforeYield || written_unyielded >= kBytesBeforeYield) {
      writes_unyielded = 0;
      written_unyielded = 0;
      co_await asio::post(stream.get_executor(), asio::use_awaitable);
    }
    co_return sent;
  }

  // The frames of as many of `messages` as one write takes, then what the connection takes of
  // them: all, or up to a boundary, or (having stopped inside one) to the end of that message.
  Task<Expected<std::size_t, WsError>> send(std::span<const std::span<const std::uint8_t>> messages, bool binary) {
    // After a close frame (the peer's, or one the stream sent) no message follows, nor after the
    // session was cancelled.
    if (!ws.is_open() || ws.next_layer().stopped()) co_return make_unexpected(error_of(asio::error::operation_aborted));
    Gathered g;
    std::size_t count = 0, total = 0, pieces = 0;
    for (const auto& m : messages) {
      if (count == kGathered || (count > 0 && total + kLongestHead + m.size() > write_batch(&stream))) break;
      const std::size_t head = frame_head(g.heads[count].data(), m.size(), binary);
      g.pieces[pieces++] = asio::const_buffer(g.heads[count].data(), head);
      if (!m.empty()) g.pieces[pieces++] = asio::const_buffer(m.data(), m.size());
      total += head + m.size();
      g.message_end[count] = total;
      g.piece_end[count++] = pieces;
    }
    std::size_t sent = 0, whole = 0, first = 0, until = total;
    for (;;) {
      auto n = co_await transfer(std::span<const asio::const_buffer>(g.pieces.data() + first, pieces - first));
      if (!n) co_return make_unexpected(std::move(n.error()));
      sent += *n;
      for (std::size_t left = *n; left > 0;) {
        const std::size_t piece = g.pieces[first].size();
        if (left < piece) {
          g.pieces[first] += left;
          break;
        }
        left -= piece;
        ++first;
      }
      while (whole < count && g.message_end[whole] <= sent) ++whole;
      if (sent == until || (whole > 0 && g.message_end[whole - 1] == sent)) co_return whole;
      // Inside a message: the rest of it, and nothing behind it.
      until = g.message_end[whole];
      pieces = g.piece_end[whole];
    }
  }

  // One write of what `pieces` hold: the bytes it took, at least one.
  Task<Expected<std::size_t, WsError>> transfer(std::span<const asio::const_buffer> pieces) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto [ec, n] = co_await stream.async_write_some(pieces, kTuple);
      if (ec) co_return make_unexpected(co_await broken(ec));
      co_return n;
    } else {
      // The socket is non-blocking: a send that finds room completes here, without a round
      // through the worker's queue.
      auto [ec, n] = co_await rt::send_some(stream.socket(), pieces);
      if (ec) co_return make_unexpected(co_await broken(ec));
      co_return n;
    }
  }

  // A write that finds the connection gone reports it once the connection reads as gone too,
  // which it does at once: a read already waiting on it completes first and reports the end as
  // the peer made it (its close, its reset), as when every write went through the worker's queue.
  Task<WsError> broken(const beast::error_code& ec) {
    const bool gone = ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
                      ec == asio::error::connection_aborted || ec == asio::error::timed_out ||
                      ec == asio::error::not_connected || ec == asio::error::shut_down;
    if (gone && socket().is_open()) co_await socket().async_wait(asio::socket_base::wait_read, kTuple);
    co_return to_ws_error(ec);
  }

  Task<Expected<void, WsError>> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
    if (ec) co_return make_unexpected(to_ws_error(ec));
    co_return Expected<void, WsError>{};
  }

  void cancel() override {
    ws.next_layer().stop();
    beast::error_code ignored;
    socket().cancel(ignored);
  }

  Task<void> close_lingering(asio::ip::tcp::socket* beside) override {
    using namespace asio::experimental::awaitable_operators;
    ws.next_layer().stop();
    if (!beside) {
      co_await web::close_lingering(stream, linger);
      co_return;
    }
    // The listener's shutdown, which ends this connection, ends the other with it.
    if (connection) connection->beside = beside;
    co_await (web::close_lingering(stream, linger) && linger_and_close(*beside, linger, std::chrono::steady_clock::now()));
    if (connection) connection->beside = nullptr;
  }

  void on_control(std::function<void(WsControl, std::string_view)> cb) override { control = std::move(cb); }
};

}  // namespace

std::unique_ptr<WsStream::Impl> make_ws_impl(PlainStream&& s) {
  return std::make_unique<WsImpl<PlainStream>>(std::move(s));
}
std::unique_ptr<WsStream::Impl> make_ws_impl(TlsStream&& s) {
  auto impl = std::make_unique<WsImpl<TlsStream>>(std::move(s));
  impl->tls = true;
  return impl;
}

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::~WsStream() = default;
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;

Task<Expected<WsMessageView, WsError>> WsStream::read_view(std::size_t limit) { return impl_->read_view(limit); }
Task<Expected<void, WsError>> WsStream::write(std::span<const std::uint8_t> data, bool binary) {
  auto sent = co_await impl_->write_some(std::span(&data, 1), binary);
  if (!sent) co_return make_unexpected(std::move(sent.error()));
  co_return Expected<void, WsError>{};
}
Task<Expected<std::size_t, WsError>> WsStream::write_some(std::span<const std::span<const std::uint8_t>> messages,
                                                          bool binary) {
  return impl_->write_some(messages, binary);
}
Task<Expected<void, WsError>> WsStream::write_text(std::string_view text) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
}
Task<Expected<void, WsError>> WsStream::close() { return impl_->close(); }
void WsStream::cancel() { impl_->cancel(); }
Task<void> WsStream::close_lingering() { return impl_->close_lingering(nullptr); }
void WsStream::on_control(std::function<void(WsControl, std::string_view)> cb) { impl_->on_control(std::move(cb)); }
const std::string& WsStream::peer() const { return impl_->peer; }
bool WsStream::is_tls() const { return impl_->tls; }

}  // namespace tovek::web
