// The RPC relay of the task, over both listeners, against the stand-in RPC port (rpcport): what
// passes, pause and resume, how sessions end, and the server lookup seen from the console.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/raw_exchange.hpp"
#include "support/text.hpp"
#include "support/ws_client.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The number a stand-in frame of the send mode carries in its first four body bytes.
std::uint32_t frame_number(const std::string& frame) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2 + i])) << (8 * i);
  return n;
}

// A client's frame as it goes on the wire: final, masked with the key 0.
std::string masked_frame(unsigned char opcode, const std::string& payload) {
  return client_frame_head(true, opcode, payload.size()) + payload;
}

// The resident memory of process `pid`, in bytes.
std::size_t resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A loopback TCP connection as the kernel lists it (/proc/net/tcp), by its two ports: the bytes
// sent and not yet taken by the peer, those received and not yet read, and whether a process
// still holds the socket (a closed socket whose close is still under way belongs to none).
struct Listed {
  std::size_t unsent = 0;
  std::size_t unread = 0;
  bool owned = false;
};
std::optional<Listed> listed(std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char want_local[16], want_remote[16];
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", local);
  std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", remote);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (from != want_local || to != want_remote) continue;
    Listed out;
    out.unsent = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    out.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    out.owned = inode != "0";
    return out;
  }
  return std::nullopt;
}

// A Pelmar server's RPC port played step by step by the test: one connection, on a listening
// socket whose receive buffer and largest segment (0: the system's) the connection takes from its
// start. Every wait is bounded; a step that fails says so by its answer.
class FarEnd {
 public:
  explicit FarEnd(int receive_buffer, int segment = 0) : port_(free_port()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receive_buffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (segment > 0) ::setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  ~FarEnd() {
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  std::uint16_t port() const { return port_; }
  // The port of the task's end of the connection.
  std::uint16_t peer_port() const { return peer_port_; }

  bool accept() {
    if (!ready(listener_, POLLIN)) return false;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    fd_ = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    peer_port_ = ntohs(from.sin_port);
    return fd_ >= 0;
  }
  // Exactly `n` bytes; fewer when the connection ends or nothing comes in time.
  std::string read(std::size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n && ready(fd_, POLLIN)) {
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), MSG_DONTWAIT);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  bool send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      if (!ready(fd_, POLLOUT)) return false;
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends copies of `frame` until the connection takes no more at once: the sockets' buffers
  // between here and the task's reader are full. Answers the bytes sent.
  std::size_t fill(const std::string& frame) {
    std::size_t sent = 0;
    for (;;) {
      const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return sent;
      sent += static_cast<std::size_t>(n);
    }
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // Reads and counts what comes until the connection ends: by the task's orderly end of its
  // sending (`orderly`), or by a reset or a time-out.
  struct Rest {
    std::size_t bytes = 0;
    bool orderly = false;
  };
  Rest read_to_end() {
    Rest rest;
    char buffer[65536];
    while (ready(fd_, POLLIN)) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        rest.orderly = got == 0;
        break;
      }
      rest.bytes += static_cast<std::size_t>(got);
    }
    return rest;
  }

 private:
  static bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return fd >= 0 && ::poll(&p, 1, 20000) == 1;
  }

  std::uint16_t port_;
  int listener_ = -1;
  int fd_ = -1;
  std::uint16_t peer_port_ = 0;
};

class Relay : public ::testing::Test {
 protected:
  DataDir data;
  std::uint16_t https = free_port();
  std::uint16_t http = free_port();
  std::unique_ptr<Process> task;
  std::map<std::string, std::unique_ptr<Process>> servers;
  std::map<std::string, std::uint16_t> server_ports;

  void start(const std::string& extra = "") {
    data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                       std::to_string(http) +
                                       "\nDEBUG: \"warn,tovek=info,tovek::jrpc=trace,tovek::pelmar=trace\"\n" + extra);
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, data.env());
    ASSERT_TRUE(comes_up(*task, [&] {
      const std::string console = data.console();
      return contains(console, "HTTPS Listening on") && contains(console, "HTTP Listening on");
    })) << data.console();
  }
  void TearDown() override {
    if (task && task->running()) {
      data.jurixadm({"stop", "tovek"});
      task->wait(10s);
    }
  }
  std::uint16_t port(bool tls) const { return tls ? https : http; }

  // A stand-in RPC port with `args`, in the directory as the server "CN=<name>/O=Test".
  void serve(const std::string& name, std::vector<std::string> args) {
    const std::uint16_t p = server_ports[name] = free_port();
    args.insert(args.begin(), {"--port", std::to_string(p)});
    auto& server = servers[name] = std::make_unique<Process>(RPCPORT_BINARY, args, std::map<std::string, std::string>{});
    ASSERT_TRUE(prints(*server, "listening on"));
    auto added = data.jurixadm({"server", "add", "CN=" + name + "/O=Test", "--address", "127.0.0.1:" + std::to_string(p)});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // `far` in the directory as the server "CN=<name>/O=Test".
  void serve(const std::string& name, const FarEnd& far) {
    auto added =
        data.jurixadm({"server", "add", "CN=" + name + "/O=Test", "--address", "127.0.0.1:" + std::to_string(far.port())});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // A client whose relay to `server` stands.
  std::unique_ptr<WsClient> relay_to(const std::string& server, bool tls) {
    auto c = std::make_unique<WsClient>(port(tls), tls);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->send(first_packet(server)));
    return c;
  }

  // The console's lines after `offset` that the relay or the lookup wrote.
  std::vector<std::string> relay_lines(std::size_t offset) const {
    std::vector<std::string> out;
    std::string text = data.console().substr(offset);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (contains(line, " tovek::jrpc: ") || contains(line, " tovek::pelmar: "))
        out.push_back(line.size() >= 21 ? line.substr(21) : line);  // without the timestamp
      start = end + 1;
    }
    return out;
  }
  // Whether such a line comes (a line that begins with `line` when `prefix`).
  bool console_has(std::size_t offset, const std::string& line, bool prefix = false) const {
    return eventually([&] {
      for (const auto& l : relay_lines(offset))
        if (prefix ? l.starts_with(line) : l == line) return true;
      return false;
    });
  }
};

TEST_F(Relay, EchoesEverySizeByteForByteOverTlsAndPlain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve("Frames", {"--mode", "echo-frames", "--verbose"}));
  ASSERT_NO_FATAL_FAILURE(serve("Chunks", {"--mode", "echo"}));
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    WsClient c(port(tls), tls);
    ASSERT_TRUE(c.connected());
    const std::string first = first_packet("Frames/Test", random_bytes(40, tls));
    ASSERT_TRUE(c.send(first));
    unsigned seed = 1;
    for (std::size_t size : {0u, 1u, 2u, 100u, 1000u, 16383u, 16384u, 65535u}) {
      const std::string frame = frame_of(random_bytes(size, seed++));
      ASSERT_TRUE(c.send(frame));
      auto got = c.next();
      ASSERT_TRUE(got) << size;
      EXPECT_TRUE(got->binary);
      EXPECT_TRUE(got->data == frame) << "a frame of " << size << " bytes came back as " << got->data.size();
    }
    // Many at once: one message per frame, in order.
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
      sent.push_back(frame_of(random_bytes(static_cast<std::size_t>(i * 37 % 3000), seed++)));
      ASSERT_TRUE(c.send(sent.back()));
    }
    for (const auto& f : sent) {
      auto got = c.next();
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->data == f);
    }
    EXPECT_TRUE(eventually([&] { return contains(servers["Frames"]->out(), "first packet " + hex(first) + "\n"); }))
        << "the first packet reaches the server as it was sent";

    // A client message larger than a frame goes to the server whole; it comes back in frames.
    auto chunks = relay_to("Chunks/Test", tls);
    const std::string big = random_bytes(200000, 99);
    ASSERT_TRUE(chunks->send(big));
    std::string echoed;
    while (echoed.size() < big.size()) {
      auto got = chunks->next();
      ASSERT_TRUE(got) << echoed.size();
      ASSERT_GE(got->data.size(), 2u);
      ASSERT_EQ(got->data.size() - 2, static_cast<std::size_t>(static_cast<unsigned char>(got->data[0]) |
                                                               static_cast<unsigned char>(got->data[1]) << 8));
      echoed += got->data.substr(2);
    }
    EXPECT_TRUE(echoed == big);
  }
}

TEST_F(Relay, PauseHoldsTheServersFramesAndResumeDeliversThemInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(
      serve("Ticks", {"--mode", "send", "--frames", "0", "--size", "100", "--interval-ms", "5", "--verbose"}));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::size_t console_at = data.console().size();
    const std::size_t out_at = servers["Ticks"]->out().size();
    auto c = relay_to("Ticks/Test", tls);
    std::uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
      auto got = c->next();
      ASSERT_TRUE(got);
      ASSERT_EQ(got->data.size(), 102u);
      if (i > 0) {
        EXPECT_EQ(frame_number(got->data), last + 1);
      }
      last = frame_number(got->data);
    }
    ASSERT_TRUE(c->send(R"({"command":"pause"})", false));
    // What was under way when the pause came may still arrive; then nothing does.
    std::this_thread::sleep_for(300ms);
    while (auto got = c->next(50ms)) {
      EXPECT_EQ(frame_number(got->data), last + 1);
      last = frame_number(got->data);
    }
    EXPECT_FALSE(c->next(500ms)) << "a frame arrived while paused";
    // Neither another letter case nor a text that is no message resumes.
    ASSERT_TRUE(c->send(R"({"command":"PAUSE"})", false));
    ASSERT_TRUE(c->send("not json", false));
    EXPECT_FALSE(c->next(300ms));
    // The client's messages still reach the server.
    ASSERT_TRUE(c->send(std::string(1000, 'q')));
    EXPECT_TRUE(eventually([&] { return contains(servers["Ticks"]->out().substr(out_at), "received 1000\n"); }));

    ASSERT_TRUE(c->send(R"(["resume"])", false));
    for (int i = 0; i < 150; ++i) {
      auto got = c->next();
      ASSERT_TRUE(got) << "after frame " << last;
      ASSERT_EQ(frame_number(got->data), last + 1) << "frames are lost or out of order after the resume";
      last = frame_number(got->data);
    }
    EXPECT_TRUE(console_has(console_at, "Tovek:  WARN tovek::jrpc: Error parsing command: parse error at line 1", true))
        << testing::PrintToString(relay_lines(console_at));
  }
}

TEST_F(Relay, PauseBoundsWhatTheTaskHoldsOfTheServersOutput) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve("Flood", {"--mode", "send", "--frames", "0", "--size", "60000"}));
  auto c = relay_to("Flood/Test", false);
  ASSERT_TRUE(c->next());
  ASSERT_TRUE(c->send(R"({"command":"pause"})", false));
  std::this_thread::sleep_for(300ms);
  while (c->next(100ms)) {
  }
  // The server would send hundreds of MB in this time: while paused, what it sent stays in the
  // sockets' buffers, as the task reads none of it.
  const std::size_t before = resident(task->pid());
  std::this_thread::sleep_for(2s);
  const std::size_t after = resident(task->pid());
  EXPECT_LT(after, before + 32 * 1024 * 1024) << before << " bytes before, " << after << " after";
  EXPECT_FALSE(c->next(100ms));
  ASSERT_TRUE(c->send(R"({"command":"resume"})", false));
  EXPECT_TRUE(c->next());
}

// Frame `n` of the stand-in's send mode with bodies of 65535 bytes: the length, then the body's
// bytes 0, 1, 2, ... with the number in place of the first four.
std::string flood_frame(std::uint32_t n) {
  std::string out(2 + 65535, '\0');
  out[0] = out[1] = '\xff';
  for (std::size_t i = 0; i < 65535; ++i) out[2 + i] = static_cast<char>(i < 4 ? n >> (8 * i) : i);
  return out;
}

// The server's frames as fast as it sends them, several to each of the task's reads and writes:
// every one arrives whole, once and in order, with the answers to the browser's pings between
// them, and a pause read while frames were already in hand holds all that had not gone.
TEST_F(Relay, AFloodArrivesByteForByteBesidePingsAndAcrossAPause) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve("Flood", {"--mode", "send", "--frames", "0", "--size", "65535"}));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::size_t at = data.console().size();
    auto c = relay_to("Flood/Test", tls);
    std::uint32_t next = 0;
    // The next frame, which must be frame `next`.
    auto take = [&]() -> testing::AssertionResult {
      auto got = c->next();
      if (!got) return testing::AssertionFailure() << "no frame " << next;
      if (!got->binary || got->data != flood_frame(next))
        return testing::AssertionFailure() << "frame " << next << " came as " << got->data.size() << " other bytes";
      ++next;
      return testing::AssertionSuccess();
    };
    for (int i = 0; i < 300; ++i) {
      if (i % 20 == 10) {
        ASSERT_TRUE(c->ping("p" + std::to_string(i)));
      }
      ASSERT_TRUE(take()) << "before the pause";
    }
    ASSERT_TRUE(c->send(R"({"command":"pause"})", false));
    std::this_thread::sleep_for(300ms);
    // What was under way when the pause came may still arrive; then nothing does.
    while (auto got = c->next(100ms)) {
      ASSERT_TRUE(got->data == flood_frame(next++)) << "frame " << next - 1;
    }
    EXPECT_FALSE(c->next(500ms)) << "a frame arrived while paused";
    ASSERT_TRUE(c->send(R"({"command":"resume"})", false));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(take()) << "after the resume";
    // Each ping reached the relay, which answers it through the stream.
    for (int i = 10; i < 300; i += 20) {
      std::string bytes;
      for (unsigned char b : "p" + std::to_string(i)) bytes += (bytes.empty() ? "" : ", ") + std::to_string(b);
      EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: Unhandled message: Ping([" + bytes + "])")) << i;
    }
  }
}

TEST_F(Relay, ABrowsersCloseEndsTheSessionAndTheServersConnectionAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve("Frames", {"--mode", "echo-frames"}));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::size_t at = data.console().size();
    // The browser sends its close and then waits for the server to end the connection (it
    // neither ends its side nor answers close_notify).
    const std::string upgrade =
        "GET /jrpc-wss HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const std::string frames = masked_frame(0x2, first_packet("Frames/Test")) + masked_frame(0x8, "\x03\xe8");
    const auto begin = std::chrono::steady_clock::now();
    const std::string got = raw_exchange(port(tls), tls, upgrade, 5s, frames);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s) << "the session waited for the browser";
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    EXPECT_TRUE(got.ends_with(std::string("\x88\x02\x03\xe8", 4))) << "the close is answered: " << hex(got);
    EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: WS stream closed."));
    for (const auto& line : relay_lines(at)) EXPECT_FALSE(contains(line, "error")) << line;
  }
  // The browser closes, or drops its connection, while the server's frames stream to it: the
  // close is answered behind the message under way, and the session ends by what the browser's
  // side read, not by a write that failed or was refused on the way.
  ASSERT_NO_FATAL_FAILURE(serve("Flood", {"--mode", "send", "--frames", "0", "--size", "65535"}));
  for (bool tls : {false, true}) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (drop ? ", dropped" : ", closed"));
      const std::size_t at = data.console().size();
      auto c = relay_to("Flood/Test", tls);
      ASSERT_TRUE(c->next());
      if (drop) {
        c.reset();
        EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: Websocket listen error: ", true));
      } else {
        c->close();  // over TLS the session's end may cut the client's own close_notify short
        EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: WS stream closed."));
      }
      for (const auto& line : relay_lines(at)) EXPECT_FALSE(contains(line, "WARN")) << line;
    }
  }
}

// Frame `n` of `size` body bytes that a scripted server sends: its number, then filler.
std::string numbered_frame(std::uint32_t n, std::size_t size) {
  std::string body(size, static_cast<char>('a' + n % 26));
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(n >> (8 * i));
  return frame_of(body);
}

// The server sends its frames and ends its sending while the browser reads none of them yet and
// has sent more than the relay could pass on (the server reads nothing, through segments and a
// buffer so small that its connection holds little): the relay's end of the WebSocket holds the
// browser's unread bytes when the server's stream ends, and every frame still reaches the
// browser, then the end of its stream.
TEST_F(Relay, EveryFrameOfAServerThatEndsReachesABrowserThatReadsLateAndStillSends) {
  start();
  constexpr std::uint32_t kFrames = 100;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::string name = tls ? "EndsTls" : "EndsPlain";
    FarEnd far(4096, 1000);
    serve(name, far);
    const std::size_t at = data.console().size();
    WsClient c(port(tls), tls, "/jrpc-wss", {.receive_buffer = 4096, .read_later = true});
    ASSERT_TRUE(c.connected());
    const std::string first = first_packet(name + "/Test");
    ASSERT_TRUE(c.send(first));
    ASSERT_TRUE(far.accept());
    ASSERT_EQ(far.read(first.size()), first);
    std::string frames;
    for (std::uint32_t n = 0; n < kFrames; ++n) frames += numbered_frame(n, 3000);
    ASSERT_TRUE(far.send(frames));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.send(std::string(30000, 'b')));
    ASSERT_TRUE(eventually([&] {
      auto l = listed(port(tls), c.local_port());
      return l && l->unread >= 30000;
    })) << "the relay stopped reading the browser";
    far.end_sending();
    EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: TCP stream closed."));
    c.start_reading();
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      auto got = c.next();
      ASSERT_TRUE(got) << "frame " << n << " of " << kFrames << " is lost";
      ASSERT_TRUE(got->data == numbered_frame(n, 3000)) << n;
    }
    EXPECT_TRUE(c.ended());
    const FarEnd::Rest rest = far.read_to_end();
    EXPECT_TRUE(rest.orderly) << "after " << rest.bytes << " bytes";
  }
}

// Paused, with the server's frames filling the connection unread, and the server reading nothing
// yet: the browser sends messages and its close in one write. It gets its close back, and the
// server reads every byte of the messages, then the end of its stream.
TEST_F(Relay, WhatABrowserSentBeforeItsCloseReachesAPausedServerThatReadsLate) {
  start();
  constexpr std::size_t kMessages = 20, kSize = 60002;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::string name = tls ? "PausedTls" : "PausedPlain";
    FarEnd far(4096);
    serve(name, far);
    WsClient c(port(tls), tls);
    ASSERT_TRUE(c.connected());
    const std::string first = first_packet(name + "/Test");
    ASSERT_TRUE(c.send(first));
    ASSERT_TRUE(c.send(R"({"command":"pause"})", false));
    // The relay passes the browser's messages in order: once this one has come, it is paused.
    ASSERT_TRUE(c.send("paused"));
    ASSERT_TRUE(far.accept());
    ASSERT_EQ(far.read(first.size() + 6), first + "paused");
    ASSERT_GT(far.fill(numbered_frame(0, 1000)), 0u);
    ASSERT_TRUE(eventually([&] {
      auto l = listed(far.peer_port(), far.port());
      return l && l->unread > 0;
    }));
    std::string burst;
    for (std::size_t i = 0; i < kMessages; ++i) burst += masked_frame(0x2, std::string(kSize, static_cast<char>('0' + i)));
    burst += masked_frame(0x8, "\x03\xe8");
    ASSERT_TRUE(c.send_raw(burst));
    EXPECT_TRUE(c.ended());
    EXPECT_EQ(c.close_code(), 1000);
    const FarEnd::Rest rest = far.read_to_end();
    EXPECT_EQ(rest.bytes, kMessages * kSize);
    EXPECT_TRUE(rest.orderly);
  }
}

TEST_F(Relay, AFrameOfMoreThan16MiBEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr std::size_t MiB = 1024 * 1024;
  ASSERT_NO_FATAL_FAILURE(serve("Sink", {"--mode", "sink", "--ack-bytes", std::to_string(16 * MiB)}));
  auto c = relay_to("Sink/Test", false);
  ASSERT_TRUE(c->send(std::string(16 * MiB, 'a')));
  auto ack = c->next(30s);
  ASSERT_TRUE(ack) << "a frame of 16 MiB passes";
  EXPECT_EQ(ack->data, frame_of(std::string("\0\0\0\x01\0\0\0\0", 8)));
  const std::size_t at = data.console().size();
  c->send(std::string(16 * MiB + 1, 'b'));  // refused at its header, so the send may fail
  EXPECT_TRUE(c->ended());
  EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: Websocket listen error: WsError { kind: TooBig", true))
      << testing::PrintToString(relay_lines(at));
}

// Two clients stream first messages of 48 MiB in fragments of 1 MiB and keep their connections:
// each is refused once its message passes 1 MiB, so what they sent is not held.
TEST_F(Relay, FirstMessagesStreamedPastAMebibyteAreRefusedAndNotHeld) {
  namespace asio = boost::asio;
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr std::size_t MiB = 1024 * 1024;
  const std::size_t at = data.console().size();
  const std::size_t before = resident(task->pid());
  asio::io_context io;
  std::vector<std::unique_ptr<boost::beast::websocket::stream<asio::ip::tcp::socket>>> clients;
  const std::string fragment(MiB, '\0');
  for (int i = 0; i < 2; ++i) {
    auto& ws = *clients.emplace_back(std::make_unique<boost::beast::websocket::stream<asio::ip::tcp::socket>>(io));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), http});
    ws.handshake("127.0.0.1", "/jrpc-wss");
    const timeval wait{10, 0};  // a server that neither reads nor ends the connection fails the test
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    boost::system::error_code ec;  // the server's end of the connection ends the sending
    for (int n = 0; n < 48 && !ec; ++n) {
      const std::string head = client_frame_head(false, n == 0 ? 0x2 : 0x0, MiB);
      asio::write(ws.next_layer(), std::array{asio::buffer(head), asio::buffer(fragment)}, ec);
    }
  }
  const std::size_t after = resident(task->pid());
  EXPECT_LT(after, before + 32 * MiB) << before << " bytes before, " << after << " after";
  for (auto& ws : clients) {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(ws->next_layer().native_handle(), buffer, sizeof buffer, 0)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, std::string("\x88\x02\x03\xf1", 4)) << "a close with 1009: " << hex(got);
  }
  const std::string refused = "Tovek: TRACE tovek::jrpc: First message longer than 1048576 bytes; closing the WebSocket.";
  EXPECT_TRUE(eventually([&] { return std::ranges::count(relay_lines(at), refused) == 2; }))
      << testing::PrintToString(relay_lines(at));
}

TEST_F(Relay, AServerThatEndsEndsOnlyItsOwnSession) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve("Doomed", {"--mode", "echo-frames"}));
  ASSERT_NO_FATAL_FAILURE(serve("Steady", {"--mode", "echo-frames"}));
  ASSERT_NO_FATAL_FAILURE(serve("Cut", {"--mode", "send", "--frames", "5", "--size", "100", "--close-after", "150"}));
  ASSERT_NO_FATAL_FAILURE(
      serve("Reset", {"--mode", "send", "--frames", "0", "--size", "100", "--reset-after", "5000"}));
  const std::size_t at = data.console().size();

  auto doomed = relay_to("Doomed/Test", true);
  auto steady = relay_to("Steady/Test", false);
  for (auto* c : {doomed.get(), steady.get()}) {
    ASSERT_TRUE(c->send(frame_of("hello")));
    ASSERT_TRUE(c->next());
  }
  servers["Doomed"]->signal(SIGKILL);
  EXPECT_TRUE(doomed->ended());
  EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: TCP stream closed."));
  ASSERT_TRUE(steady->send(frame_of("still here")));
  auto got = steady->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, frame_of("still here"));

  // The server's stream ends inside its second frame: the first arrives, then the session ends.
  auto cut = relay_to("Cut/Test", false);
  got = cut->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), 102u);
  EXPECT_TRUE(cut->ended());
  EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: Tcp listen error: IOError(IoError { kind: Other, message: "
                              "\"bytes remaining on stream\" })"));

  auto reset = relay_to("Reset/Test", true);
  EXPECT_TRUE(reset->ended());

  // The browser closes: the relay closes the server's connection and says so.
  const std::size_t before_close = data.console().size();
  ASSERT_TRUE(steady->close());
  EXPECT_TRUE(console_has(before_close, "Tovek: TRACE tovek::jrpc: WS stream closed."));
  EXPECT_TRUE(task->running());
}

TEST_F(Relay, SetUpFailuresEndTheSessionWithTheirLines) {
  ASSERT_NO_FATAL_FAILURE(
      start("delay_jrpc_in_ms: 250\nservers:\n  Alias/Test: Frames/Test\ncache:\n  server_lookup:\n    size: 1\n"));
  ASSERT_NO_FATAL_FAILURE(serve("Frames", {"--mode", "echo-frames"}));
  const std::uint16_t nothing = free_port();
  ASSERT_EQ(data.jurixadm({"server", "add", "CN=Gone/O=Test", "--address", "127.0.0.1:" + std::to_string(nothing)}).status, 0);

  // A text, a ping or a close frame first: the session ends and nothing is logged.
  std::size_t at = data.console().size();
  {
    WsClient c(http, false);
    ASSERT_TRUE(c.connected());
    EXPECT_GE(c.handshake_time(), 240ms) << "the upgrade waits delay_jrpc_in_ms";
    ASSERT_TRUE(c.send(R"({"command":"pause"})", false));
    EXPECT_TRUE(c.ended());
    WsClient p(https, true);
    ASSERT_TRUE(p.ping("x"));
    EXPECT_TRUE(p.ended());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_lines(at), std::vector<std::string>{});

  struct Case {
    std::string packet;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string(60, '\0'),
       {"Tovek:  WARN tovek::jrpc: Error parsing jrpc packet.", "Tovek: DEBUG tovek::jrpc: Error parsing jrpc packet InvalidPacket"}},
      {first_packet("No/Test"),
       {"Tovek:  WARN tovek::jrpc: Could not look up server!",
        "Tovek: TRACE tovek::jrpc: Could not look up server: [78, 111, 47, 84, 101, 115, 116, 0]"}},
      {first_packet("Gone/Test"),
       {"Tovek:  WARN tovek::jrpc: Could not resolve destination server address!",
        "Tovek: TRACE tovek::jrpc: Could not resolve destination server address: 127.0.0.1:" + std::to_string(nothing)}},
  };
  for (const auto& c : cases) {
    at = data.console().size();
    WsClient client(https, true);
    ASSERT_TRUE(client.send(c.packet));
    EXPECT_TRUE(client.ended());
    for (const auto& line : c.lines) EXPECT_TRUE(console_has(at, line)) << line << "\n" << testing::PrintToString(relay_lines(at));
  }
  EXPECT_TRUE(contains(data.console(), "Tovek: DEBUG tovek::jrpc: Could not look up server: Jurix Error("));

  // The name the client sends is looked up as `servers` maps it, and cached under its own name.
  at = data.console().size();
  auto alias = relay_to("Alias/Test", false);
  ASSERT_TRUE(alias->send(frame_of("via the alias")));
  ASSERT_TRUE(alias->next());
  EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::pelmar: Connecting to server: Frames/Test"));
  EXPECT_TRUE(console_has(at, "Tovek: TRACE tovek::jrpc: Attempting to resolve server address: 127.0.0.1:" +
                                  std::to_string(server_ports["Frames"])));

  at = data.console().size();
  ASSERT_EQ(data.jurixadm({"tell", "tovek", "cache", "show", "server-lookup"}).status, 0);
  std::vector<std::string> shown;
  ASSERT_TRUE(eventually([&] {
    shown.clear();
    std::string text = data.console().substr(at);
    std::regex line("Tovek: (Name: server-lookup|  [a-z]+: [0-9]+)\n");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) shown.push_back((*it)[1]);
    return shown.size() >= 5;
  }));
  // "Gone" found its host and was cached; the alias evicted it (a size of 1). "No" failed twice
  // over: never cached, so every lookup was a miss.
  EXPECT_EQ(shown, (std::vector<std::string>{"Name: server-lookup", "  capacity: 1", "  size: 1", "  hits: 0",
                                             "  misses: 3"}));
}

// A stop while a relay stands whose browser and server both keep their connections open and say
// nothing: the relay ends both by the lingering close, which waits for each peer to end its side,
// and the stop's grace cuts the two short together, well before the lingering's own bounds.
TEST_F(Relay, AStopEndsBothLingeringEndsOfARelayWithTheGrace) {
  start();
  FarEnd far(0);
  serve("Still", far);
  WsClient c(http, false);
  const std::string first = first_packet("Still/Test");
  ASSERT_TRUE(c.send(first));
  ASSERT_TRUE(far.accept());
  ASSERT_EQ(far.read(first.size()), first);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_TRUE(c.ended(3s)) << "the browser's connection ends at once";
  const auto released = [](std::optional<Listed> l) { return !l || !l->owned; };
  EXPECT_TRUE(eventually([&] {
    return released(listed(http, c.local_port())) && released(listed(far.peer_port(), far.port()));
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s) << "the grace is 2 s; a lingering close waits 5 s for data";
  auto status = task->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << task->err();
}

TEST_F(Relay, ShutdownEndsOpenRelaysWithinTheGraceTimes) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve("Frames", {"--mode", "echo-frames"}));
  std::vector<std::unique_ptr<WsClient>> relays;
  for (bool tls : {false, true, false}) {
    relays.push_back(relay_to("Frames/Test", tls));
    ASSERT_TRUE(relays.back()->send(frame_of("up")));
    ASSERT_TRUE(relays.back()->next());
  }
  WsClient waiting(https, true);  // no first message yet
  ASSERT_TRUE(waiting.connected());
  const std::size_t at = data.console().size();

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  for (auto& r : relays) EXPECT_TRUE(r->ended(3s)) << "a relaying session waits for nothing";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(waiting.ended(6s));
  auto status = task->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << task->err();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 7s) << "grace and mercy are 2 s and 3 s";
  for (const auto& line : relay_lines(at))
    EXPECT_FALSE(contains(line, "closed") || contains(line, "error")) << "the shutdown ends relays silently: " << line;
}

}  // namespace
}  // namespace tovek::test
