#include "jrpc/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include <tuple>

#include "jrpc/control.hpp"
#include "jrpc/error.hpp"
#include "jrpc/framed_reader.hpp"
#include "jrpc/packet.hpp"
#include "log/log.hpp"
#include "pelmar/lookup_server.hpp"
#include "rt/as_tuple.hpp"
#include "rt/connect.hpp"
#include "rt/socket_io.hpp"
#include "web/lingering.hpp"
#include "web/uri.hpp"

namespace tovek::jrpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using rt::kTuple;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "[77, 97, 0]": bytes as decimal numbers, for names that may not be text.
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// A destination without a host and port, without an address, or with none that took a connection.
void log_unreachable(std::string_view host) {
  TLOG_WARN(LOG_TARGET, "Could not resolve destination server address!");
  TLOG_TRACE(LOG_TARGET, "Could not resolve destination server address: {}", host);
}

std::string control_debug(web::WsControl kind, std::string_view payload) {
  std::string_view name = kind == web::WsControl::Ping ? "Ping" : kind == web::WsControl::Pong ? "Pong" : "Close";
  return std::string(name) + "(" + byte_list(payload) + ")";
}

// ---- relaying -------------------------------------------------------------------------------

// The two pumps of one session and what they share. Both run on the session's executor, one step
// at a time, so the shared flags need no lock.
class Relay {
 public:
  // The server's socket becomes non-blocking: both pumps' calls on it are made at once, and
  // waited for only when it has nothing to read or no room (rt/socket_io.hpp).
  Relay(web::WsStream& ws, tcp::socket& server, asio::any_io_executor executor)
      : ws_(ws), server_(server), resumed_(executor) {
    boost::system::error_code ignored;
    server_.non_blocking(true, ignored);
  }

  // Runs until one side ends or the shutdown comes; the error of a failed write, if any. Both
  // connections are still open: the caller closes them.
  web::Task<std::optional<JrpcError>> run(web::ShutdownHandle shutdown) {
    using namespace asio::experimental::awaitable_operators;
    // A close frame is answered by the stream, whose read then ends the session.
    ws_.on_control([](web::WsControl kind, std::string_view payload) {
      if (kind != web::WsControl::Close) TLOG_TRACE(LOG_TARGET, "Unhandled message: {}", control_debug(kind, payload));
    });
    co_await (browser_to_server() || server_to_browser() || until_shutdown(std::move(shutdown)));
    co_return std::move(failure_);
  }

 private:
  // The first way out ends the other pump's wait at once, and only it logs why the session
  // ended. The connections stay open: what was written to each is still on its way.
  void end() {
    if (ended_) return;
    ended_ = true;
    ws_.cancel();
    boost::system::error_code ignored;
    server_.cancel(ignored);
    resumed_.cancel();
  }

  web::Task<void> browser_to_server() {
    for (;;) {
      auto message = co_await ws_.read_view();
      if (ended_) co_return;
      if (!message) {
        if (message.error().kind == web::WsErrorKind::Closed)
          TLOG_TRACE(LOG_TARGET, "WS stream closed.");
        else
          TLOG_TRACE(LOG_TARGET, "Websocket listen error: {}", debug_text(message.error()));
        end();
        co_return;
      }
      if (!message->binary) {
        command(as_text(message->data));
        continue;
      }
      auto ec = co_await send_all(message->data);
      if (ended_) co_return;
      if (ec) {
        failure_ = JrpcError::io(io_error_of(ec));
        end();
        co_return;
      }
    }
  }

  // A message to the server in as few system calls as the socket takes it in (asio::async_write
  // would hand over 64 KiB a call, a 64 KiB frame and its last byte in two).
  web::Task<boost::system::error_code> send_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      auto [ec, n] = co_await rt::send_some(server_, asio::buffer(data.data(), data.size()));
      if (ec) co_return ec;
      data = data.subspan(n);
    }
    co_return boost::system::error_code{};
  }

  void command(std::string_view text) {
    auto message = JrpcTextMessage::parse(text);
    if (!message) {
      TLOG_WARN(LOG_TARGET, "Error parsing command: {}", message.error());
      return;
    }
    if (message->command == "pause") {
      paused_ = true;
    } else if (message->command == "resume") {
      paused_ = false;
      resumed_.cancel();
    }
  }

  // Waits while `hold` answers true, until the session ends; a resume and the end wake it.
  template <class Hold>
  web::Task<void> wait_while(Hold hold) {
    while (hold() && !ended_) {
      resumed_.expires_at(asio::steady_timer::time_point::max());
      co_await resumed_.async_wait(kTuple);
    }
  }
  web::Task<void> while_paused() { return wait_while([this] { return paused_; }); }

  web::Task<void> server_to_browser() {
    FramedReader<tcp::socket> reader(server_);
    for (;;) {
      // Nothing is read from the server while paused ...
      if (paused_) co_await while_paused();
      if (ended_) co_return;
      auto item = co_await reader.next();
      if (ended_) co_return;
      if (!item) {
        TLOG_TRACE(LOG_TARGET, "TCP stream closed.");
        end();
        co_return;
      }
      if (!*item) {
        TLOG_TRACE(LOG_TARGET, "Tcp listen error: {}", item->error().debug());
        end();
        co_return;
      }
      // Every frame is one binary message; the frames that one read brought go out together, as
      // many in one write as the connection takes ...
      for (Frames frames = **item; !frames.empty();) {
        // ... and nothing is sent once a pause has been read, even a frame read before it.
        if (paused_) co_await while_paused();
        if (ended_) co_return;
        auto sent = co_await ws_.write_some(frames, true);
        if (ended_) co_return;
        if (!sent) {
          // The stream refuses messages once a close frame came or it failed a read: that read
          // ends the session, with its own line.
          if (sent.error().kind == web::WsErrorKind::Closed || sent.error().kind == web::WsErrorKind::Cancelled) {
            co_await wait_while([] { return true; });
            co_return;
          }
          failure_ = JrpcError::wss_write(std::move(sent.error()));
          end();
          co_return;
        }
        frames = frames.subspan(*sent);
      }
    }
  }

  web::Task<void> until_shutdown(web::ShutdownHandle shutdown) {
    co_await shutdown.wait();
    end();
  }

  web::WsStream& ws_;
  tcp::socket& server_;
  asio::steady_timer resumed_;  // waited on while paused; a resume cancels it
  bool paused_ = false;
  bool ended_ = false;
  std::optional<JrpcError> failure_;
};

}  // namespace

std::string server_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + std::to_string(DEFAULT_PORT);
}

std::optional<HostPort> split_address(std::string_view address) {
  HostPort out;
  std::optional<std::string_view> port;  // what follows the host's ':', when one does
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(1, close - 1));
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = address.rfind(':');
             colon == std::string_view::npos || address.find(':') != colon) {
    out.host = std::string(address);  // no ':', or a bare IPv6 literal, whose last group is no port
  } else {
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  if (port) {
    const std::optional<std::uint16_t> number = web::parse_port(*port);
    if (!number) return std::nullopt;
    out.port = *number;
  }
  return out;
}

web::Task<void> proxy_jrpc_connection(web::WsStream& ws, web::ShutdownHandle shutdown, RelayLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  // 1. The first message must be a binary one, whole within its time and no longer than its
  // size (the stream refuses a longer one with its close). A control frame before it ends the
  // session too: the stream answers pings by itself, so its read would otherwise go on past one.
  bool control_first = false;
  ws.on_control([&ws, &control_first](web::WsControl, std::string_view) {
    control_first = true;
    ws.cancel();
  });
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.first_message_time);
  auto first_or_late = co_await (ws.read_view(limits.first_message_size) || deadline.async_wait(kTuple));
  ws.on_control({});
  if (first_or_late.index() == 1) {
    TLOG_TRACE(LOG_TARGET, "No whole first message within {} ms; closing the WebSocket.",
               limits.first_message_time.count());
    co_return;
  }
  auto& first = std::get<0>(first_or_late);
  if (!first && first.error().kind == web::WsErrorKind::TooBig)
    TLOG_TRACE(LOG_TARGET, "First message longer than {} bytes; closing the WebSocket.", limits.first_message_size);
  if (!first || !first->binary || control_first) co_return;

  // 2. The destination's name.
  auto packet = extract_packet_string(std::string(as_text(first->data)));
  if (!packet) {
    TLOG_WARN(LOG_TARGET, "Error parsing jrpc packet.");
    TLOG_DEBUG(LOG_TARGET, "Error parsing jrpc packet {}", packet.error().debug());
    co_return;
  }

  // 3. Its host.
  auto host = co_await pelmar::lookup_server(packet->server_name);
  if (!host) {
    TLOG_WARN(LOG_TARGET, "Could not look up server!");
    TLOG_TRACE(LOG_TARGET, "Could not look up server: {}", byte_list(packet->server_name));
    TLOG_DEBUG(LOG_TARGET, "Could not look up server: {}!", host.error().text());
    co_return;
  }

  // 4., 5. Its address, and a connection to it.
  TLOG_TRACE(LOG_TARGET, "Attempting to resolve server address: {}", server_address(*host));
  auto destination = split_address(*host);
  if (!destination || destination->host.empty()) {
    log_unreachable(*host);
    co_return;
  }
  auto server = co_await rt::connect_tcp(std::move(destination->host), destination->port);
  if (!server) {
    // Only a failure on this side has words of its own; any other is the destination's.
    if (server.error().kind == rt::ConnectError::Kind::Local) {
      TLOG_WARN(LOG_TARGET, "Could not open a connection to the destination server: {}", server.error().text);
      TLOG_TRACE(LOG_TARGET, "Could not open a connection to the destination server: {}", *host);
    } else {
      log_unreachable(*host);
    }
    co_return;
  }

  // 6. The first packet, exactly as received.
  {
    std::string first_packet = std::move(packet->packet);
    auto [ec, n] = co_await asio::async_write(*server, asio::buffer(first_packet), kTuple);
    if (ec) {
      TLOG_WARN(LOG_TARGET, "Error routing jrpc packet.");
      TLOG_DEBUG(LOG_TARGET, "Error routing jrpc packet: {}", io_error_of(ec).debug());
      co_return;
    }
  }

  // 7. Relaying.
  Relay relay(ws, *server, co_await asio::this_coro::executor);
  auto failure = co_await relay.run(std::move(shutdown));
  if (failure) {
    TLOG_WARN(LOG_TARGET, "Error reading from websocket connection.");
    TLOG_DEBUG(LOG_TARGET, "Error reading from websocket connection: {}", failure->debug());
  }
  // 8. Both connections close together, each by the lingering close: either peer may still be
  // sending (the browser its messages after the server's stream ended, the server the frames a
  // pause left unread), and a socket closed with unread bytes is reset, which loses what the
  // peer had not yet taken of ours.
  co_await web::close_lingering(ws, *server);
}

}  // namespace tovek::jrpc
