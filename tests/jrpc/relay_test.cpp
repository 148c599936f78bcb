// The relay session's bounds on its first message, on a server of the test's own: a socket that
// upgrades and then sends no whole message is closed once its time is up, and one whose message
// grows past its size is refused as soon as it announces so.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <future>

#include "jrpc/jrpc.hpp"
#include "support/log_capture.hpp"
#include "support/ws_client.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "web/web.hpp"

namespace tovek::jrpc {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::client_frame_head;

// The relay's route on a runtime of its own, until the object goes.
class RelayServer {
 public:
  explicit RelayServer(RelayLimits limits) {
    rt_ = std::move(*rt::Runtime::build({}, 2));
    web::Settings settings;
    settings.address = "127.0.0.1";
    web::App app(settings);
    app.mount("/", {{.name = "proxy", .uri = "/jrpc-wss", .handler = [limits](web::Request& req) -> web::Task<web::Outcome<web::Response>> {
                       WEB_TRY(upgrade, req.websocket());
                       (void)upgrade;
                       co_return web::Response::websocket(jrpc_channel(limits));
                     }}});
    server_.emplace(std::move(*rt::block_on(*rt_, std::move(app).prepare())));
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    asio::co_spawn(rt_->io(), server_->launch(), [done](std::exception_ptr, Expected<void, Error>) { done->set_value(); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->local_port() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~RelayServer() {
    server_->shutdown_handle().notify();
    done_.wait_for(15s);
    rt_->shutdown(5s);
  }
  std::uint16_t port() const { return server_->local_port(); }

 private:
  std::unique_ptr<rt::Runtime> rt_;
  std::optional<web::Server> server_;
  std::future<void> done_;
};

// What an upgraded connection got back after sending its bytes, and whether the server then ended
// it. The wait for that end is bounded, so a session that is never ended fails the test instead
// of hanging it.
struct Exchanged {
  std::string got;
  bool ended = false;
};
Exchanged upgrade_and_send(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("localhost", "/jrpc-wss");
  const timeval wait{5, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  asio::write(ws.next_layer(), asio::buffer(bytes));
  Exchanged out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(ws.next_layer().native_handle(), buffer, sizeof buffer, 0)) > 0)
    out.got.append(buffer, static_cast<std::size_t>(n));
  out.ended = n == 0;
  return out;
}

TEST(RelayFirstMessage, ASocketWithoutAWholeFirstMessageInTimeIsClosed) {
  test::LogCapture log;
  {
    RelayServer server({.first_message_time = 300ms});
    struct Case {
      const char* what;
      std::string sent;
    } cases[] = {
        {"nothing", ""},
        {"part of a message", std::string("\x82\x83\0\0\0\0\x01", 7)},  // 3 bytes announced, 1 sent
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto begin = std::chrono::steady_clock::now();
      EXPECT_TRUE(upgrade_and_send(server.port(), c.sent).ended) << "the server did not end the connection";
      const auto took = std::chrono::steady_clock::now() - begin;
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 3s);
    }
  }
  EXPECT_EQ(log.count_containing("TRACE tovek::jrpc: No whole first message within 300 ms; closing the WebSocket."), 2u);
}

// A first message is at most 1 MiB, held against each frame's head as it comes: the frame that
// would take the message past it is refused at its head with close 1009, before any of its
// payload is read, whether it is the message's only frame or a later fragment.
TEST(RelayFirstMessage, OneOverAMebibyteIsRefusedAtTheHeadOfTheFrameThatPassesIt) {
  constexpr std::size_t MiB = 1024 * 1024, piece = 64 * 1024;
  std::string mebibyte_in_pieces;
  for (std::size_t at = 0; at < MiB; at += piece)
    mebibyte_in_pieces += client_frame_head(false, at == 0 ? 0x2 : 0x0, piece) + std::string(piece, '\0');
  struct Case {
    const char* what;
    std::string sent;  // no payload behind a refused head: the server must not wait for it
    bool refused;
  } cases[] = {
      {"one frame of 1 MiB and a byte", client_frame_head(true, 0x2, MiB + 1), true},
      {"one frame of 48 MiB", client_frame_head(true, 0x2, 48 * MiB), true},
      {"1 MiB in fragments, then one of a byte", mebibyte_in_pieces + client_frame_head(false, 0x0, 1), true},
      {"1 MiB in one frame", client_frame_head(true, 0x2, MiB) + std::string(MiB, '\0'), false},
      {"1 MiB in fragments and an empty last one", mebibyte_in_pieces + client_frame_head(true, 0x0, 0), false},
  };
  test::LogCapture log;
  {
    RelayServer server(RelayLimits{});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto exchanged = upgrade_and_send(server.port(), c.sent);
      EXPECT_TRUE(exchanged.ended) << "the server did not end the connection";
      // A message within the bound is read and taken for the first packet (which names no server
      // here), and the session ends without a close of its own.
      EXPECT_EQ(exchanged.got, c.refused ? std::string("\x88\x02\x03\xf1", 4) : "");
    }
  }
  EXPECT_EQ(log.count_containing("TRACE tovek::jrpc: First message longer than 1048576 bytes; closing the WebSocket."), 3u);
  EXPECT_EQ(log.count_containing("WARN tovek::jrpc: Error parsing jrpc packet."), 2u);
}

}  // namespace
}  // namespace tovek::jrpc
