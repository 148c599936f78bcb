#include "web/detail/websocket_impl.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>

#include "rt/as_tuple.hpp"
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

WsError to_ws_error(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return {WsErrorKind::Closed, ec.message()};
  if (ec == websocket::error::message_too_big)
    return {WsErrorKind::TooBig, ec.message()};
  if (ec == asio::error::operation_aborted || ec == beast::error::timeout) return {WsErrorKind::Cancelled, ec.message()};
  return {WsErrorKind::Other, ec.message()};
}

template <class Stream>
struct WsImpl final : WsStream::Impl {
  Stream stream;
  websocket::stream<HandOff<Stream>> ws;
  beast::flat_buffer buffer;
  std::function<void(WsControl, std::string_view)> control;
  bool peer_closed = false;  // a close frame came

  // After the peer's close frame the session has ended as the peer wished, even when the answer
  // to it could no longer be sent (a peer that drops the connection right after its close).
  WsError error_of(const beast::error_code& ec) const {
    if (peer_closed) return {WsErrorKind::Closed, ec.message()};
    return to_ws_error(ec);
  }

  explicit WsImpl(Stream&& s) : stream(std::move(s)), ws(stream) {
    ws.read_message_max(kWsMessageLimit);
    ws.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
  }

  asio::ip::tcp::socket& socket() override { return stream.socket(); }

  Task<Expected<void, WsError>> accept(const Request& req, const std::vector<Header>& fields,
                                       std::string ahead) override {
    // The stream's own timer must not cut a long session; the handshake has its own time-out.
    timed(stream).expires_never();
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& h : fields) {
      if (iequals(h.name, "Connection") || iequals(h.name, "Upgrade") || iequals(h.name, "Sec-WebSocket-Accept") ||
          iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding"))
        continue;
      extra.emplace_back(h.name, h.value);
    }
    ws.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
      for (const auto& [n, v] : extra) res.insert(n, v);
    }));
    ws.next_layer().read_first(std::move(ahead));
    auto [ec] = co_await ws.async_accept(req, kTuple);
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

  Task<Expected<void, WsError>> write(std::span<const std::uint8_t> data, bool binary) override {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return make_unexpected(to_ws_error(ec));
    co_return Expected<void, WsError>{};
  }

  Task<Expected<void, WsError>> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
    if (ec) co_return make_unexpected(to_ws_error(ec));
    co_return Expected<void, WsError>{};
  }

  void close_raw() override {
    beast::error_code ec;
    auto& sock = socket();
    if (!sock.is_open()) return;
    end_sending(stream);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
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
  return impl_->write(data, binary);
}
Task<Expected<void, WsError>> WsStream::write_text(std::string_view text) {
  return impl_->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      false);
}
Task<Expected<void, WsError>> WsStream::close() { return impl_->close(); }
void WsStream::close_raw() { impl_->close_raw(); }
void WsStream::on_control(std::function<void(WsControl, std::string_view)> cb) { impl_->on_control(std::move(cb)); }
const std::string& WsStream::peer() const { return impl_->peer; }
bool WsStream::is_tls() const { return impl_->tls; }

}  // namespace tovek::web
