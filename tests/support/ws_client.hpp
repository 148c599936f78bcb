#pragma once
// A WebSocket client for whole-process tests, plain or over TLS (any certificate), with its own
// I/O thread: messages that arrive are queued, and the test takes them with a time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovek::test {

struct WsReceived {
  bool binary = false;
  std::string data;
};

// How a client's connection is made: the socket's receive buffer (SO_RCVBUF before the connection,
// 0 for the system's), and whether messages are read from the start or only once
// start_reading() is called (what arrives meanwhile waits in the sockets).
struct WsClientOptions {
  int receive_buffer = 0;
  bool read_later = false;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and completes the upgrade of `path`; connected() says whether
  // it did, and handshake_time() how long the upgrade's answer took.
  WsClient(std::uint16_t port, bool tls, const std::string& path = "/jrpc-wss", WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const;
  std::chrono::milliseconds handshake_time() const;

  // Sends one message; false when the connection is gone.
  bool send(const std::string& data, bool binary = true);
  bool ping(const std::string& payload);
  bool close();  // a close frame with the normal code
  // Writes `bytes` as they are in one write on the connection under the WebSocket (through TLS on
  // a TLS connection): frames no library would send, or several at once.
  bool send_raw(const std::string& bytes);
  // Starts reading, for a client made with read_later.
  void start_reading();

  // The next message, or none when none came within `limit` or the connection has ended.
  std::optional<WsReceived> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the connection ended (no further message) within `limit`; messages still queued are
  // dropped.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The code of the server's close frame once the connection has ended by one; 0 otherwise.
  int close_code() const;
  // The client's own port, by which the server's end of the connection is found.
  std::uint16_t local_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A first packet naming `server` whose first two bytes hold its length, as the stand-in RPC
// port reads it: 59 bytes with N = 0, the name item, and `extra` bytes after it.
std::string first_packet(const std::string& server, const std::string& extra = "");
// A frame: the body's length (uint16 little-endian) and the body.
std::string frame_of(const std::string& body);

// The head of a client's WebSocket frame of `length` payload bytes, for clients that no library
// would be (fragments, heads without their payload): masked with the key 0, which leaves the
// payload as it is.
std::string client_frame_head(bool fin, unsigned char opcode, std::uint64_t length);

}  // namespace tovek::test
