/*
 * Gives tests a blocking interface to an asynchronous WebSocket connection. The constructor
 * connects and upgrades on the caller's thread, then starts one I/O thread that alone touches the
 * stream from there on. Outgoing calls are posted to that thread and wait for their result;
 * incoming messages travel through the read loop into a queue that the test drains under a mutex.
 * The destructor closes the socket on the I/O thread and joins it. The free functions at the end
 * build raw bytes for packets and frames.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tovek::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Hides the stream type, so that WsClient drives plain and TLS connections through one pointer.
// The io_context lives in this base because it must be built before the derived class's stream and
// destroyed after it.
struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual bool start(std::uint16_t port, const std::string& path, int receive_buffer) = 0;
  virtual void read_loop() = 0;
  virtual void write(std::string data, bool binary, std::promise<bool>& done) = 0;
  virtual void write_raw(std::string bytes, std::promise<bool>& done) = 0;
  virtual void ping(std::string payload, std::promise<bool>& done) = 0;
  virtual void close(std::promise<bool>& done) = 0;
  virtual void shut() = 0;

  asio::io_context io;
  // Keeps the I/O thread running after the connection ends, so that later calls still complete.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::thread thread;
  // This and the next two fields are written before the I/O thread starts and not changed
  // afterwards, so they are read without the lock.
  bool connected = false;
  std::chrono::milliseconds handshake{0};
  std::uint16_t local_port = 0;

  // Guards queue, over and close_code, which the I/O thread writes while the test's thread waits
  // on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<WsReceived> queue;
  bool over = false;
  int close_code = 0;

  void push(WsReceived m) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(m));
    changed.notify_all();
  }
  void end(int code = 0) {
    std::lock_guard lock(mutex);
    over = true;
    close_code = code;
    changed.notify_all();
  }
  // Runs f on the I/O thread and blocks until its completion handler fulfils the promise.
  // Capturing f and done by reference relies on that wait. Calling this from the I/O thread would
  // deadlock, as the handler could then not run.
  template <class F>
  bool on_thread(F f) {
    std::promise<bool> done;
    auto result = done.get_future();
    asio::post(io, [&] { f(done); });
    return result.get();
  }
};

namespace {

template <class Stream>
struct ClientImpl final : WsClient::Impl {
  template <class... Args>
  explicit ClientImpl(Args&&... args) : ws(io, std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;

  // Opens the socket by hand instead of letting connect do it, because the receive buffer must be
  // set before connecting to influence the TCP window negotiated there.
  bool start(std::uint16_t port, const std::string& path, int receive_buffer) override {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws);
    socket.open(tcp::v4(), ec);
    if (!ec && receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    if (!ec) socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    socket.set_option(tcp::no_delay(true), ec);
    local_port = socket.local_endpoint(ec).port();
    // A plain socket has no TLS handshake, so this branch must be discarded at compile time for
    // it.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
      if (ec) return false;
    }
    // Sends each message as a single frame, however long it is.
    ws.auto_fragment(false);
    ws.read_message_max(128u * 1024 * 1024);
    // The clock starts after the TCP and TLS setup, so only the upgrade is measured, cut to whole
    // milliseconds.
    auto begin = std::chrono::steady_clock::now();
    ws.handshake("127.0.0.1", path, ec);
    handshake = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    return !ec;
  }

  // Keeps one read outstanding by starting the next from the handler of the last. The first error
  // ends the chain; only a close frame yields a code, other errors leave 0.
  void read_loop() override {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        end(ec == websocket::error::closed ? ws.reason().code : 0);
        return;
      }
      push({ws.got_binary(), beast::buffers_to_string(buffer.data())});
      // Without this the next message would be appended to the bytes of this one.
      buffer.consume(buffer.size());
      read_loop();
    });
  }

  void write(std::string data, bool binary, std::promise<bool>& done) override {
    // The shared pointer in the handler keeps the bytes alive until the asynchronous write has
    // finished. Beast allows one write at a time, which holds for a single calling thread since
    // on_thread blocks.
    auto data_ptr = std::make_shared<std::string>(std::move(data));
    ws.binary(binary);
    ws.async_write(asio::buffer(*data_ptr), [data_ptr, &done](beast::error_code ec, std::size_t) { done.set_value(!ec); });
  }
  // Writes to the layer below the WebSocket, so no frame header or mask is added.
  void write_raw(std::string bytes, std::promise<bool>& done) override {
    auto data_ptr = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(ws.next_layer(), asio::buffer(*data_ptr),
                      [data_ptr, &done](beast::error_code ec, std::size_t) { done.set_value(!ec); });
  }
  void ping(std::string payload, std::promise<bool>& done) override {
    // A ping carries at most 125 bytes, and the payload is taken up to its first zero byte.
    auto p = std::make_shared<websocket::ping_data>(payload.c_str());
    ws.async_ping(*p, [p, &done](beast::error_code ec) { done.set_value(!ec); });
  }
  void close(std::promise<bool>& done) override {
    ws.async_close(websocket::close_code::normal, [&done](beast::error_code ec) { done.set_value(!ec); });
  }
  // Ends the connection without a close frame. Closing also aborts a pending read, whose handler
  // then gets an error and stops the loop.
  void shut() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
  }
};

}  // namespace

WsClient::WsClient(std::uint16_t port, bool tls, const std::string& path, WsClientOptions options) {
  if (tls) {
    static asio::ssl::context ctx = [] {
      asio::ssl::context c(asio::ssl::context::tls_client);
      c.set_verify_mode(asio::ssl::verify_none);
      return c;
    }();
    impl_ = std::make_unique<ClientImpl<asio::ssl::stream<tcp::socket>>>(ctx);
  } else {
    impl_ = std::make_unique<ClientImpl<tcp::socket>>();
  }
  impl_->connected = impl_->start(port, path, options.receive_buffer);
  // No thread was started, so setting over needs no lock. It makes next() and ended() return at
  // once instead of waiting out their limit.
  if (!impl_->connected) {
    impl_->over = true;
    return;
  }
  if (!options.read_later) impl_->read_loop();
  // Must precede run(): with read_later there is no pending work yet, and run() would return
  // immediately.
  impl_->busy.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsClient::~WsClient() {
  if (impl_->thread.joinable()) {
    // The stream is not thread-safe, so it is shut on its own thread. Dropping the guard lets
    // run() return once the aborted operations have delivered their handlers.
    asio::post(impl_->io, [this] {
      impl_->shut();
      impl_->busy.reset();
    });
    impl_->thread.join();
  }
}

bool WsClient::connected() const { return impl_->connected; }
std::chrono::milliseconds WsClient::handshake_time() const { return impl_->handshake; }

bool WsClient::send(const std::string& data, bool binary) {
  if (!impl_->connected) return false;
  return impl_->on_thread([&](std::promise<bool>& done) { impl_->write(data, binary, done); });
}
bool WsClient::ping(const std::string& payload) {
  if (!impl_->connected) return false;
  return impl_->on_thread([&](std::promise<bool>& done) { impl_->ping(payload, done); });
}
bool WsClient::close() {
  if (!impl_->connected) return false;
  return impl_->on_thread([&](std::promise<bool>& done) { impl_->close(done); });
}
bool WsClient::send_raw(const std::string& bytes) {
  if (!impl_->connected) return false;
  return impl_->on_thread([&](std::promise<bool>& done) { impl_->write_raw(bytes, done); });
}
// For one call on a client made with read_later; otherwise two reads would be outstanding, which
// Beast forbids.
void WsClient::start_reading() {
  if (impl_->connected) asio::post(impl_->io, [this] { impl_->read_loop(); });
}

std::optional<WsReceived> WsClient::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] { return !impl_->queue.empty() || impl_->over; });
  // Looks at the queue rather than at over, so messages that arrived before the end are still
  // handed out.
  if (impl_->queue.empty()) return std::nullopt;
  WsReceived m = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return m;
}

// Only the read loop notices the end, so a connected client that has not started reading gets
// false after the full limit.
bool WsClient::ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  bool over = impl_->changed.wait_for(lock, limit, [&] { return impl_->over; });
  impl_->queue.clear();
  return over;
}

int WsClient::close_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_code;
}
std::uint16_t WsClient::local_port() const { return impl_->local_port; }

// A body of 300 bytes (0x012c) gets the prefix 2c 01. The prefix can express at most 65535.
std::string frame_of(const std::string& body) {
  std::string f{static_cast<char>(body.size() & 0xff), static_cast<char>((body.size() >> 8) & 0xff)};
  return f + body;
}

// With fin, opcode 2 and length 300 the head is 82 fe 01 2c and four zero key bytes. Lengths up to
// 125 sit in the second byte itself; 70000 takes the marker 127 and eight bytes.
std::string client_frame_head(bool fin, unsigned char opcode, std::uint64_t length) {
  std::string head{static_cast<char>((fin ? 0x80 : 0) | opcode)};
  int bytes = 0;
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    head += static_cast<char>(0x80 | 126);
    bytes = 2;
  } else {
    head += static_cast<char>(0x80 | 127);
    bytes = 8;
  }
  // The extended length goes out highest byte first, unlike the little-endian lengths of frame_of
  // and first_packet.
  for (int i = bytes - 1; i >= 0; --i) head += static_cast<char>(length >> (8 * i) & 0xff);
  return head + std::string(4, '\0');
}

std::string first_packet(const std::string& server, const std::string& extra) {
  std::string p(59, '\0');
  p += std::string{19, 0, static_cast<char>(server.size() & 0xff), static_cast<char>(server.size() >> 8)};
  p += server + extra;
  // The length counts the whole packet, these two bytes included, so it is written last: a 3-byte
  // server without extra gives 59 + 4 + 3 = 66.
  p[0] = static_cast<char>(p.size() & 0xff);
  p[1] = static_cast<char>(p.size() >> 8);
  return p;
}

}  // namespace tovek::test
