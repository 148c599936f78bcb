// The relay session's wait for its first message, on a server of the test's own: a socket that
// upgrades and then sends no whole message is closed once its time is up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <future>

#include "jrpc/jrpc.hpp"
#include "support/log_capture.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "web/web.hpp"

namespace tovek::jrpc {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
      ws.handshake("localhost", "/jrpc-wss");
      const timeval wait{5, 0};  // a session that is never ended fails the test instead of hanging it
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const auto begin = std::chrono::steady_clock::now();
      asio::write(ws.next_layer(), asio::buffer(c.sent));
      char byte;
      ssize_t n;
      while ((n = ::recv(ws.next_layer().native_handle(), &byte, 1, 0)) > 0) {
      }
      const auto took = std::chrono::steady_clock::now() - begin;
      EXPECT_EQ(n, 0) << "the server did not end the connection";
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 3s);
    }
  }
  EXPECT_EQ(log.count_containing("TRACE tovek::jrpc: No whole first message within 300 ms; closing the WebSocket."), 2u);
}

}  // namespace
}  // namespace tovek::jrpc
