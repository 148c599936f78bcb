/*
 * Runs connect_tcp against loopback listeners and checks both outcomes: a connected socket with
 * its peer port and no-delay option, or an error with its kind, step and text. Listener supplies
 * the conditions (an open port, a port just given up, a full queue), and attempt() runs one
 * connection as a coroutine under block_on, handing back plain values for the test thread to
 * compare. The first test walks a table of cases over one runtime; the second slows the start of
 * new pool threads so that the deadline falls during name resolution.
 */
#include "rt/connect.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovek::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ConnectError::Kind;
using Step = ConnectError::Step;

// A socket listening on loopback that never accepts. With `backlog` 0 and one connection waiting
// in its queue, the queue is full and the kernel drops further connection requests unanswered.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays 0, so bind lets the kernel pick a free one; getsockname then overwrites this
    // address with the real one, and must therefore come after bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Fills the queue with a connection nobody takes.
  void fill() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // This blocking connect returns although nobody accepts, because the kernel completes the
    // handshake for a connection it can queue.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients_.push_back(fd);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

// What one connection attempt came to, taken apart on the runtime where its socket lives.
struct Attempt {
  // Empty means connected. When it is set, peer_port and no_delay keep their defaults and say
  // nothing about a socket.
  std::optional<ConnectError> error;
  std::uint16_t peer_port = 0;
  bool no_delay = false;
  Clock::duration took{};
};

// Blocks the calling thread until the attempt ends. The lambda captures nothing: host, port and
// limit are passed as coroutine parameters, so the coroutine's own frame holds them across the
// co_await.
Attempt attempt(Runtime& runtime, std::string host, std::uint16_t port, std::optional<Clock::duration> within) {
  auto task = [](std::string host, std::uint16_t port, std::optional<Clock::duration> within) -> Task<Attempt> {
    Attempt out;
    const auto start = Clock::now();
    std::optional<Clock::time_point> by;
    // The limit becomes an absolute time counted from `start`, the same origin as `took`, so the
    // two can be compared directly. Without a limit `by` stays empty.
    if (within) by = start + *within;
    auto socket = co_await connect_tcp(std::move(host), port, by);
    out.took = Clock::now() - start;
    if (!socket) {
      out.error = socket.error();
      co_return out;
    }
    out.peer_port = socket->remote_endpoint().port();
    boost::asio::ip::tcp::no_delay option;
    socket->get_option(option);
    out.no_delay = option.value();
    co_return out;
  };
  return block_on(runtime, task(std::move(host), port, within));
}

TEST(ConnectTcp, ConnectsOrSaysWhyNot) {
  auto rt = Runtime::build({}, 1);
  ASSERT_TRUE(rt);
  Listener open(16);
  // The inner listener is bound, asked for its port and closed again at the end of its scope,
  // which leaves a port number with no listener behind it.
  std::uint16_t closed;
  { Listener gone(1); closed = gone.port(); }
  Listener full(0);
  // Must happen before the cases run: the connection request of the last case then goes unanswered
  // and stays pending until its 200 ms are over.
  full.fill();

  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::optional<Clock::duration> within;
    std::optional<ConnectError> error;  // none: connected to `port`
  } cases[] = {
      {"an IP address", "127.0.0.1", open.port(), std::nullopt, std::nullopt},
      {"a name", "localhost", open.port(), std::nullopt, std::nullopt},
      {"a name, in time", "localhost", open.port(), 5s, std::nullopt},
      {"a refused port", "127.0.0.1", closed, std::nullopt,
       ConnectError{Kind::Unreachable, Step::Connect, "Connection refused"}},
      {"a refused port, in time", "127.0.0.1", closed, 5s,
       ConnectError{Kind::Unreachable, Step::Connect, "Connection refused"}},
      {"a deadline that passes while connecting", "127.0.0.1", full.port(), 200ms,
       ConnectError{Kind::TimedOut, Step::Connect, "timed out"}},
  };
  for (const Case& c : cases) {
    const Attempt a = attempt(**rt, c.host, c.port, c.within);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, that is when an error
      // exists, so the empty optional is not dereferenced on success.
      EXPECT_FALSE(a.error) << c.name << ": " << a.error->text;
      EXPECT_EQ(a.peer_port, c.port) << c.name;
      EXPECT_TRUE(a.no_delay) << c.name;
      continue;
    }
    ASSERT_TRUE(a.error) << c.name;
    EXPECT_EQ(a.error->kind, c.error->kind) << c.name;
    EXPECT_EQ(a.error->step, c.error->step) << c.name;
    EXPECT_EQ(a.error->text, c.error->text) << c.name;
    // The extra second allows for scheduling: the 200 ms case must end within 1.2 s.
    if (c.within) {
      EXPECT_LT(a.took, *c.within + 1s) << c.name;
    }
  }
  EXPECT_TRUE((*rt)->shutdown(5s));
}

// The resolver cannot be called off: the deadline ends the wait for it, not the resolver.
TEST(ConnectTcp, ADeadlineEndsTheWaitForASlowResolver) {
  // Declared before the runtime, so it is destroyed after it; the start hook reads it by reference
  // from the runtime's threads.
  std::atomic<bool> slow{false};
  ThreadHooks hooks{[&slow] {
                      if (slow) std::this_thread::sleep_for(1500ms);
                    },
                    {}};
  auto rt = Runtime::build(hooks, 1);
  ASSERT_TRUE(rt);
  Listener open(16);
  slow = true;  // every pool thread from here on starts late, so the name's answer comes late
  const Attempt a = attempt(**rt, "localhost", open.port(), 200ms);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->kind, Kind::TimedOut);
  EXPECT_EQ(a.error->step, Step::Resolve);
  EXPECT_EQ(a.error->text, "timed out");
  // The upper bound lies below the 1500 ms sleep, so passing it shows that the wait ended while
  // the pool thread was still held up in its hook.
  EXPECT_GE(a.took, 200ms);
  EXPECT_LT(a.took, 1200ms);
  // Five seconds leave room for the delayed thread, which sleeps about 1.3 s beyond the deadline.
  EXPECT_TRUE((*rt)->shutdown(5s));
}

}  // namespace
}  // namespace tovek::rt
