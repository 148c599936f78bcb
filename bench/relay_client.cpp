// The relay benchmark's client: the same traffic straight over TCP to the stand-in RPC port (the
// limit) or through a WebSocket relay (the task's "/jrpc-wss", or a general relay such as
// websockify), plain or over TLS. A general relay cuts the server's stream wherever its reads
// end, so frames are counted on the byte stream, not per message.
//
//   relay_client TARGET PORT NAME CASE ARGS...
//     TARGET  direct | ws | wss;  NAME: the server the first packet names ("A,B" alternates)
//     down FRAMES [SESSIONS]
//                          FRAMES frames of 65,535 bytes from a `send` server, on each of
//                          SESSIONS sessions at once (default 1), each in a thread of its own
//     up FRAMES [SESSIONS] FRAMES frames of 65,535 bytes to a `sink` server (acknowledged), the
//                          same way
//     rtt COUNT            100-byte frames to an `echo-frames` server, one at a time
//     setup COUNT          new sessions, each to its first frame from a `send --frames 1` server
//     hold SESSIONS        sessions to an `echo-frames` server, one round trip each, then held
//                          open until the client is stopped
//     soak SESSIONS SECONDS PERIOD_MS
//                          sessions doing one round trip every PERIOD_MS for SECONDS
// Each case prints one line of name=value figures; down and up add the client's own processor
// time (cpu_s, user and system, from /proc/self/stat).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBigBody = 65535;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The first packet: its length in the first two bytes (as the stand-in reads it), N = 0 at 33,
// and the name item at 59.
std::string first_packet(std::string_view name) {
  std::string p(59, '\0');
  p += std::string{19, 0, static_cast<char>(name.size() & 0xff), static_cast<char>(name.size() >> 8)};
  p += name;
  p[0] = static_cast<char>(p.size() & 0xff);
  p[1] = static_cast<char>(p.size() >> 8);
  return p;
}

std::string frame(std::size_t body) {
  std::string f(body + 2, 'x');
  f[0] = static_cast<char>(body & 0xff);
  f[1] = static_cast<char>(body >> 8);
  return f;
}

// Counts whole frames in a byte stream that arrives in pieces of any size.
class FrameCounter {
 public:
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  void feed(const std::uint8_t* p, std::size_t n) {
    bytes += n;
    while (n > 0) {
      if (header_ < 2) {
        length_ |= static_cast<std::size_t>(*p) << (8 * header_);
        ++header_, ++p, --n;
        if (header_ == 2) left_ = length_;
        if (header_ == 2 && left_ == 0) next();
        continue;
      }
      const std::size_t take = std::min(n, left_);
      p += take, n -= take, left_ -= take;
      if (left_ == 0) next();
    }
  }
  bool between_frames() const { return header_ == 0; }

 private:
  void next() {
    ++frames;
    header_ = 0;
    length_ = 0;
  }
  unsigned header_ = 0;
  std::size_t length_ = 0;
  std::size_t left_ = 0;
};

asio::ssl::context& client_tls() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

// One session, whichever the target: send() writes one message (or the bytes, straight over TCP),
// receive() gives what came next (one message, or one read).
class Session {
 public:
  virtual ~Session() = default;
  virtual asio::awaitable<bool> open(std::uint16_t port) = 0;
  virtual asio::awaitable<bool> send(const void* data, std::size_t n) = 0;
  virtual asio::awaitable<std::size_t> receive(FrameCounter& into) = 0;  // 0: the session ended
  virtual void shut() = 0;
};

class DirectSession final : public Session {
 public:
  explicit DirectSession(asio::any_io_executor ex) : socket_(ex) {}
  asio::awaitable<bool> open(std::uint16_t port) override {
    auto [ec] = co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (ec) co_return false;
    socket_.set_option(tcp::no_delay(true), ec);
    co_return true;
  }
  asio::awaitable<bool> send(const void* data, std::size_t n) override {
    auto [ec, w] = co_await asio::async_write(socket_, asio::buffer(data, n), kTuple);
    co_return !ec;
  }
  asio::awaitable<std::size_t> receive(FrameCounter& into) override {
    if (buffer_.empty()) buffer_.resize(256 * 1024);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kTuple);
    if (ec) co_return 0;
    into.feed(buffer_.data(), n);
    co_return n;
  }
  void shut() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
  std::vector<std::uint8_t> buffer_;
};

template <class Stream>
class WsSession final : public Session {
 public:
  template <class... Args>
  explicit WsSession(asio::any_io_executor ex, Args&... args) : ws_(ex, args...) {}
  asio::awaitable<bool> open(std::uint16_t port) override {
    auto& lowest = beast::get_lowest_layer(ws_);
    auto [ec] = co_await lowest.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (ec) co_return false;
    lowest.set_option(tcp::no_delay(true), ec);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto [hec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return false;
    }
    ws_.auto_fragment(false);
    // A client masks what it sends in this buffer: a small one costs a system call per piece.
    ws_.write_buffer_bytes(256 * 1024);
    ws_.binary(true);
    ws_.read_message_max(64u * 1024 * 1024);
    auto [wec] = co_await ws_.async_handshake("127.0.0.1", "/jrpc-wss", kTuple);
    co_return !wec;
  }
  asio::awaitable<bool> send(const void* data, std::size_t n) override {
    auto [ec, w] = co_await ws_.async_write(asio::buffer(data, n), kTuple);
    co_return !ec;
  }
  asio::awaitable<std::size_t> receive(FrameCounter& into) override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec) co_return 0;
    auto d = buffer_.data();
    into.feed(static_cast<const std::uint8_t*>(d.data()), d.size());
    co_return d.size() ? d.size() : 1;  // an empty message is no end
  }
  void shut() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
};

struct Target {
  std::string kind;  // direct, ws, wss
  std::uint16_t port = 0;
  std::vector<std::string> names;

  std::unique_ptr<Session> make(asio::any_io_executor ex) const {
    if (kind == "direct") return std::make_unique<DirectSession>(ex);
    if (kind == "wss") return std::make_unique<WsSession<asio::ssl::stream<tcp::socket>>>(ex, client_tls());
    return std::make_unique<WsSession<tcp::socket>>(ex);
  }
};

// Opens a session and sends its first packet.
asio::awaitable<std::unique_ptr<Session>> start(const Target& t, std::size_t index) {
  auto s = t.make(co_await asio::this_coro::executor);
  if (!co_await s->open(t.port)) co_return nullptr;
  const std::string packet = first_packet(t.names[index % t.names.size()]);
  if (!co_await s->send(packet.data(), packet.size())) co_return nullptr;
  co_return s;
}

// Sends one frame and waits until it has come back whole.
asio::awaitable<bool> round_trip(Session& s, const std::string& f) {
  if (!co_await s.send(f.data(), f.size())) co_return false;
  FrameCounter c;
  while (c.frames == 0)
    if (co_await s.receive(c) == 0) co_return false;
  co_return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay_client: %s\n", what);
  std::exit(1);
}

// What one session of a throughput case moved, and when.
struct Moved {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  Clock::time_point begin, end;
};

// From the first bytes on: the frames that came before them are the set-up's, not the stream's.
asio::awaitable<Moved> down_one(const Target& t, std::uint64_t frames) {
  auto s = co_await start(t, 0);
  if (!s) fail("no session");
  FrameCounter c;
  if (co_await s->receive(c) == 0) fail("the session ended");
  Moved m;
  m.begin = Clock::now();
  const std::uint64_t first_bytes = c.bytes;
  while (c.frames < frames)
    if (co_await s->receive(c) == 0) fail("the session ended early");
  m.end = Clock::now();
  m.bytes = c.bytes - first_bytes;
  m.frames = frames - 1;
  s->shut();
  co_return m;
}

asio::awaitable<Moved> up_one(const Target& t, std::uint64_t frames) {
  auto s = co_await start(t, 0);
  if (!s) fail("no session");
  const std::string f = frame(kBigBody);
  Moved m;
  m.begin = Clock::now();
  for (std::uint64_t i = 0; i < frames; ++i)
    if (!co_await s->send(f.data(), f.size())) fail("the session ended early");
  // The sink acknowledges once it has everything.
  FrameCounter c;
  while (c.frames == 0)
    if (co_await s->receive(c) == 0) fail("no acknowledgement");
  m.end = Clock::now();
  m.bytes = frames * f.size();
  m.frames = frames;
  s->shut();
  co_return m;
}

// User and system time of this process so far: fields 14 and 15 of /proc/self/stat, counted
// after the command name, which may hold spaces.
double cpu_seconds() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return 0;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(text, ')');
  if (!p || static_cast<std::size_t>(p - text) >= n) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `sessions` sessions of one throughput case at once, each on an io_context and thread of its
// own, so that the client is not held to one core; the rate is over the span from the first
// session's start to the last one's end.
void throughput(const char* name, asio::awaitable<Moved> (*one)(const Target&, std::uint64_t), const Target& t,
                std::uint64_t frames, std::size_t sessions) {
  std::vector<Moved> moved(sessions);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context io(1);
      asio::co_spawn(io, one(t, frames), [&moved, i](std::exception_ptr e, Moved m) {
        if (e) std::rethrow_exception(e);
        moved[i] = m;
      });
      io.run();
    });
  }
  for (auto& th : threads) th.join();
  Moved all = moved.front();
  all.bytes = all.frames = 0;
  for (const Moved& m : moved) {
    all.bytes += m.bytes;
    all.frames += m.frames;
    all.begin = std::min(all.begin, m.begin);
    all.end = std::max(all.end, m.end);
  }
  const double secs = std::chrono::duration<double>(all.end - all.begin).count();
  std::printf("%s sessions=%zu frames=%llu bytes=%llu seconds=%.3f mbps=%.1f fps=%.0f cpu_s=%.2f\n", name, sessions,
              static_cast<unsigned long long>(all.frames), static_cast<unsigned long long>(all.bytes), secs,
              static_cast<double>(all.bytes) / secs / 1e6, static_cast<double>(all.frames) / secs, cpu_seconds());
}

asio::awaitable<void> rtt(const Target& t, std::size_t count) {
  auto s = co_await start(t, 0);
  if (!s) fail("no session");
  const std::string f = frame(98);  // 100 bytes with the prefix
  for (int i = 0; i < 200; ++i)
    if (!co_await round_trip(*s, f)) fail("the session ended");  // warm-up
  std::vector<double> us;
  us.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    if (!co_await round_trip(*s, f)) fail("the session ended");
    us.push_back(micros(Clock::now() - begin));
  }
  std::printf("rtt count=%zu p50_us=%.1f p99_us=%.1f\n", count, percentile(us, 0.5), percentile(us, 0.99));
  s->shut();
}

asio::awaitable<void> setup(const Target& t, std::size_t count) {
  std::vector<double> connect_us, first_us;
  for (std::size_t i = 0; i < count; ++i) {
    auto s = t.make(co_await asio::this_coro::executor);
    const auto begin = Clock::now();
    if (!co_await s->open(t.port)) fail("cannot connect");
    const auto opened = Clock::now();
    const std::string packet = first_packet(t.names[i % t.names.size()]);
    if (!co_await s->send(packet.data(), packet.size())) fail("cannot send the first packet");
    FrameCounter c;
    while (c.frames == 0)
      if (co_await s->receive(c) == 0) fail("the session ended before its first frame");
    first_us.push_back(micros(Clock::now() - opened));
    connect_us.push_back(micros(opened - begin));
    s->shut();
  }
  std::printf("setup count=%zu connect_p50_us=%.1f first_frame_p50_us=%.1f first_frame_p99_us=%.1f\n", count,
              percentile(connect_us, 0.5), percentile(first_us, 0.5), percentile(first_us, 0.99));
}

// Opens `sessions` sessions, a batch at a time (a listener's backlog is finite), each with one
// round trip. Answers the open ones.
asio::awaitable<std::vector<std::unique_ptr<Session>>> open_many(const Target& t, std::size_t sessions,
                                                                 std::size_t& errors) {
  std::vector<std::unique_ptr<Session>> open(sessions);
  const std::string f = frame(98);
  constexpr std::size_t kBatch = 256;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t from = 0; from < sessions; from += kBatch) {
    const std::size_t to = std::min(sessions, from + kBatch);
    std::size_t pending = to - from;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = from; i < to; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto s = co_await start(t, i);
        if (s && co_await round_trip(*s, f)) open[i] = std::move(s);
        else ++errors;
        if (--pending == 0) done.cancel();
      }, asio::detached);
    }
    if (pending > 0) co_await done.async_wait(kTuple);
  }
  std::erase(open, nullptr);
  co_return open;
}

asio::awaitable<void> hold(const Target& t, std::size_t sessions) {
  std::size_t errors = 0;
  auto open = co_await open_many(t, sessions, errors);
  std::printf("hold sessions=%zu errors=%zu\n", open.size(), errors);
  std::fflush(stdout);
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(kTuple);
}

asio::awaitable<void> soak(const Target& t, std::size_t sessions, unsigned seconds, unsigned period_ms) {
  std::size_t errors = 0;
  auto open = co_await open_many(t, sessions, errors);
  std::printf("soak open=%zu errors=%zu\n", open.size(), errors);
  std::fflush(stdout);
  auto ex = co_await asio::this_coro::executor;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::uint64_t trips = 0;
  std::size_t running = open.size();
  std::mt19937 random(1);
  const std::string f = frame(98);
  for (auto& s : open) {
    const auto offset = std::chrono::milliseconds(random() % std::max(1u, period_ms));
    asio::co_spawn(ex, [&, offset, session = s.get()]() -> asio::awaitable<void> {
      asio::steady_timer tick(ex);
      auto next = Clock::now() + offset;
      while (next < end) {
        tick.expires_at(next);
        co_await tick.async_wait(kTuple);
        if (!co_await round_trip(*session, f)) {
          ++errors;
          break;
        }
        ++trips;
        next += std::chrono::milliseconds(period_ms);
      }
      --running;
    }, asio::detached);
  }
  asio::steady_timer report(ex);
  auto next_report = Clock::now() + std::chrono::seconds(10);
  while (running > 0 && Clock::now() < end + std::chrono::seconds(5)) {
    report.expires_at(std::min(next_report, end + std::chrono::seconds(5)));
    co_await report.async_wait(kTuple);
    if (Clock::now() >= next_report) {
      std::printf("soak trips=%llu errors=%zu\n", static_cast<unsigned long long>(trips), errors);
      std::fflush(stdout);
      next_report += std::chrono::seconds(10);
    }
  }
  std::printf("soak done sessions=%zu trips=%llu errors=%zu\n", open.size(), static_cast<unsigned long long>(trips),
              errors + running);
  std::fflush(stdout);
  std::exit(0);
}

unsigned long long number(const char* text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (!end || *end) fail("not a number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: relay_client direct|ws|wss PORT NAME[,NAME] down|up|rtt|setup|hold|soak ARGS...\n", stderr);
    return 2;
  }
  Target t;
  t.kind = argv[1];
  t.port = static_cast<std::uint16_t>(number(argv[2]));
  for (std::string_view names = argv[3]; !names.empty();) {
    auto comma = names.find(',');
    t.names.emplace_back(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
  }
  const std::string_view kase = argv[4];
  if (kase == "down" || kase == "up") {
    const std::size_t sessions = argc >= 7 ? number(argv[6]) : 1;
    if (sessions == 0) fail("no sessions");
    throughput(argv[4], kase == "down" ? down_one : up_one, t, number(argv[5]), sessions);
    return 0;
  }
  asio::io_context io(1);
  asio::awaitable<void> work = [&]() -> asio::awaitable<void> { co_return; }();
  if (kase == "rtt") work = rtt(t, number(argv[5]));
  else if (kase == "setup") work = setup(t, number(argv[5]));
  else if (kase == "hold") work = hold(t, number(argv[5]));
  else if (kase == "soak" && argc >= 8)
    work = soak(t, number(argv[5]), static_cast<unsigned>(number(argv[6])), static_cast<unsigned>(number(argv[7])));
  else fail("unknown case");
  asio::co_spawn(io, std::move(work), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
