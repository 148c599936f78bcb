// rpcport: the RPC port of a Pelmar server, as far as the task's relay, its tests and benchmarks
// need one. It listens on TCP, reads each connection's first packet whole, and then answers as a
// server's RPC port frames its output: uint16 little-endian length + bytes.
//
// The first packet's own length is its first two bytes (uint16 little-endian), which the relay
// passes on without looking at them; the rest of it is not read.
//
// g++ 12 miscompiles `if (!co_await f()) co_return;` in a coroutine without a value (the
// coroutine is resumed in a state it never had): results are taken into a local first.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kUsage =
    "usage: rpcport --port PORT [--host ADDRESS] [--mode MODE] [options]\n"
    "\n"
    "Modes (what follows each connection's first packet):\n"
    "  echo          every chunk received comes back as frames (cut at 65,535 bytes) (default)\n"
    "  echo-frames   the received bytes are read as frames; each comes back unchanged\n"
    "  send          --frames N frames (0: without end) of --size S bytes, as fast as the socket\n"
    "                takes them or one each --interval-ms; each body starts with its number\n"
    "                (uint32 little-endian); what the client sends is read and dropped\n"
    "  sink          received bytes are counted; a frame with the count (uint64 little-endian)\n"
    "                goes back each time another --ack-bytes (default 1048576) have come\n"
    "Options:\n"
    "  --close-after K   close the connection once K bytes have been sent (even inside a frame)\n"
    "  --reset-after K   the same with a reset instead of an orderly close\n"
    "  --threads T       threads serving connections (default 1)\n"
    "  --verbose         print each first packet in hex (\"first packet 4c00...\") and\n"
    "                    \"received TOTAL\" after each read of a connection\n"
    "PORT 0 takes a free port; the line \"listening on PORT\" on standard output names it.\n";

enum class Mode { Echo, EchoFrames, Send, Sink };

// Filled once by parse() and only read afterwards, by connections on all threads. The defaults are
// those the usage text names.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Needed because port 0 is a valid request for a free port and cannot also mean that --port was
  // left out.
  bool port_given = false;
  Mode mode = Mode::Echo;
  std::uint64_t frames = 0;
  std::size_t size = 100;
  unsigned interval_ms = 0;
  std::uint64_t ack_bytes = 1 << 20;
  std::uint64_t stop_after = 0;  // 0: never
  bool reset = false;
  unsigned threads = 1;
  bool verbose = false;
};

// Makes each awaited operation return its error code as the first part of a tuple instead of
// throwing, so a closed connection is an ordinary end of a loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The largest length that a 16-bit prefix can express.
constexpr std::size_t kLargestBody = 65535;

// Writes the low byte first: 300 (0x012c) becomes 2c 01. Bits above the sixteenth are dropped, so
// callers keep v at 65535 or less.
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// One connection: its socket and how many bytes it may still send.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, const Options& o) : socket_(std::move(s)), options_(o) {
    boost::system::error_code ignored;
    // Sends small frames at once instead of letting TCP hold them back to fill a segment. A
    // failure here does not matter to the exchange, so it is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  // Runs the connection from first packet to close. The modes return for any reason, be it a
  // closed client, a failed write or the byte limit, and finish() then closes the socket.
  asio::awaitable<void> run() {
    const bool started = co_await read_first_packet();
    // Without a complete first packet no mode starts; the socket closes when the Connection is
    // destroyed.
    if (!started) co_return;
    if (options_.mode == Mode::Echo)
      co_await echo();
    else if (options_.mode == Mode::EchoFrames)
      co_await echo_frames();
    else if (options_.mode == Mode::Send)
      co_await send();
    else
      co_await sink();
    finish();
  }

 private:
  // Reads exactly the announced number of bytes, so anything the client sent right behind the
  // packet stays in the socket for the mode's own reads. The packet is not counted in total_in_.
  asio::awaitable<bool> read_first_packet() {
    std::array<std::uint8_t, 2> head{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(head), kTuple);
    if (ec) co_return false;
    // The length includes its own two bytes: 4c 00 means 76, so 74 more are read.
    const std::size_t length = head[0] | (head[1] << 8);
    // A smaller length would make the subtraction below wrap round to a huge size.
    if (length < 2) co_return false;
    std::vector<std::uint8_t> rest(length - 2);
    auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(rest), kTuple);
    if (ec2) co_return false;
    if (options_.verbose) {
      std::string hex;
      static constexpr char kDigits[] = "0123456789abcdef";
      for (std::uint8_t b : head) hex += {kDigits[b >> 4], kDigits[b & 15]};
      for (std::uint8_t b : rest) hex += {kDigits[b >> 4], kDigits[b & 15]};
      std::printf("first packet %s\n", hex.c_str());
      std::fflush(stdout);
    }
    co_return true;
  }

  // Sends `buffers` (a sequence), cut at the byte limit; false once the connection is to end.
  template <class Buffers>
  asio::awaitable<bool> put(const Buffers& buffers) {
    std::size_t total = asio::buffer_size(buffers);
    // A write that just reaches the limit takes this path too, so the connection ends at once and
    // not at the next write. With a limit of 100, 90 sent and 24 to send, 10 bytes go out.
    if (options_.stop_after && sent_ + total >= options_.stop_after) {
      // Cannot wrap: reaching the limit returns false and the modes then stop, so sent_ is below
      // stop_after on entry.
      const std::size_t allowed = static_cast<std::size_t>(options_.stop_after - sent_);
      // The sequence may consist of several buffers, as in echo(), so the allowed part is copied
      // into one.
      std::vector<std::uint8_t> cut(allowed);
      asio::buffer_copy(asio::buffer(cut), buffers, allowed);
      co_await asio::async_write(socket_, asio::buffer(cut), kTuple);
      // Counted even if the write failed, since the connection ends either way; finish() compares
      // sent_ with the limit to choose between reset and close.
      sent_ += allowed;
      co_return false;
    }
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    sent_ += n;
    co_return !ec;
  }

  // Called by each mode after a read, with the bytes of that read. The total drives the
  // acknowledgements of sink().
  void received(std::size_t n) {
    total_in_ += n;
    if (options_.verbose) {
      std::printf("received %llu\n", static_cast<unsigned long long>(total_in_));
      std::fflush(stdout);
    }
  }

  asio::awaitable<void> echo() {
    // A read can never return more than one frame body can hold, so each chunk fits one prefix.
    std::vector<std::uint8_t> in(kLargestBody);
    std::uint8_t prefix[2];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in), kTuple);
      if (ec) co_return;
      received(n);
      put16(prefix, n);
      // Prefix and data go out as one gathered write without being copied together; both must stay
      // unchanged until put() has finished, which the await ensures.
      std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(in.data(), n)};
      const bool more = co_await put(frame);
      if (!more) co_return;
    }
  }

  // Sends back only complete frames, prefix included, and keeps an unfinished tail for the next
  // read. Frame boundaries therefore do not depend on how TCP splits the stream.
  asio::awaitable<void> echo_frames() {
    // Less than one full frame is left over after each round, so there is always free space for
    // the next read; a zero-length buffer would stall the loop.
    std::vector<std::uint8_t> in(4 * (kLargestBody + 2));
    std::size_t have = 0;
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in.data() + have, in.size() - have), kTuple);
      if (ec) co_return;
      received(n);
      have += n;
      // Counts the bytes of complete frames at the front. With frames of 5 and 7 bytes and 3 bytes
      // of a third, it ends at 12, and 3 bytes stay.
      std::size_t whole = 0;
      while (have - whole >= 2) {
        const std::size_t frame = 2 + (in[whole] | (in[whole + 1] << 8));
        if (have - whole < frame) break;
        whole += frame;
      }
      if (whole > 0) {
        const bool more = co_await put(asio::buffer(in.data(), whole));
        if (!more) co_return;
      }
      // memmove, because the tail and its new place at the front may overlap.
      std::memmove(in.data(), in.data() + whole, have - whole);
      have -= whole;
    }
  }

  // Reads and drops what the client sends, until it closes. It owns the connection too, since
  // its read may still be pending when the sending side is done.
  static asio::awaitable<void> drain(std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> in(16384);
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(in), kTuple);
      if (ec) {
        // Tells send() that the client is gone or the socket has been closed. Both coroutines run
        // on the one thread of the connection's context, so a plain bool is enough.
        self->done_ = true;
        co_return;
      }
      self->received(n);
    }
  }

  // Writes numbered frames until the count is reached, the client closes or the byte limit is met.
  // drain() runs beside it and holds its own reference to the connection.
  asio::awaitable<void> send() {
    // What the client sends is read on the side, so that its writes never stall.
    asio::co_spawn(socket_.get_executor(), drain(shared_from_this()), asio::detached);
    const std::size_t frame = options_.size + 2;
    // Frames are written in blocks of about 1 MiB, or one at a time with an interval.
    const std::size_t per_block = options_.interval_ms ? 1 : std::max<std::size_t>(1, (1 << 20) / frame);
    // For the default size of 100 a frame is 102 bytes and a block holds 10280 of them. The block
    // is filled once with prefixes and a running byte pattern; later rounds change only the frame
    // numbers.
    std::vector<std::uint8_t> block(per_block * frame);
    for (std::size_t f = 0; f < per_block; ++f) {
      std::uint8_t* p = block.data() + f * frame;
      put16(p, options_.size);
      for (std::size_t i = 0; i < options_.size; ++i) p[2 + i] = static_cast<std::uint8_t>(i);
    }
    asio::steady_timer timer(socket_.get_executor());
    std::uint64_t next = 0;
    // done_ is looked at between blocks, while a failed write ends the loop through put().
    while (!done_ && (options_.frames == 0 || next < options_.frames)) {
      std::size_t count = per_block;
      // Shortens the last block: with 10280 frames a block and 10300 wanted, the second round
      // sends 20.
      if (options_.frames) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, options_.frames - next));
      for (std::size_t f = 0; f < count; ++f, ++next) {
        std::uint8_t* body = block.data() + f * frame + 2;
        // A body shorter than four bytes carries only the low bytes of its number, and an empty
        // one carries none. The number wraps after 32 bits.
        for (std::size_t i = 0; i < std::min<std::size_t>(4, options_.size); ++i)
          body[i] = static_cast<std::uint8_t>(next >> (8 * i));
      }
      // The block is changed again in the next round, so the write must be complete before the
      // loop goes on.
      const bool more = co_await put(asio::buffer(block.data(), count * frame));
      if (!more) co_return;
      if (options_.interval_ms) {
        // The pause starts when the write has ended, so the time between frames is the interval
        // plus the time of the write.
        timer.expires_after(std::chrono::milliseconds(options_.interval_ms));
        co_await timer.async_wait(kTuple);
      }
    }
    // All sent: stay until the client closes.
    while (!done_) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
    }
  }

  // Counts what arrives and reports the running total, not the size of the last step. A read that
  // passes several thresholds gets a single answer.
  asio::awaitable<void> sink() {
    std::vector<std::uint8_t> in(1 << 16);
    std::uint64_t next_ack = options_.ack_bytes;
    std::uint8_t ack[10];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in), kTuple);
      if (ec) co_return;
      received(n);
      // With steps of 100 and 250 bytes received, one frame carrying 250 goes back and the next
      // threshold becomes 300. A step of 0 turns answers off, and the test also keeps the loop
      // below from running for ever.
      if (options_.ack_bytes == 0 || total_in_ < next_ack) continue;
      while (next_ack <= total_in_) next_ack += options_.ack_bytes;
      // The prefix is 8, the size of the count that fills the remaining bytes of ack.
      put16(ack, 8);
      for (int i = 0; i < 8; ++i) ack[2 + i] = static_cast<std::uint8_t>(total_in_ >> (8 * i));
      const bool more = co_await put(asio::buffer(ack));
      if (!more) co_return;
    }
  }

  // A linger time of zero makes close() send a reset and discard unsent data. It is set only when
  // the limit was reached under --reset-after; other ends are orderly closes. In send mode the
  // close also ends the pending read of drain(), which then lets go of the connection.
  void finish() {
    boost::system::error_code ignored;
    if (options_.stop_after && sent_ >= options_.stop_after && options_.reset)
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  // A reference to the object in main(), which is declared before the contexts and so outlives the
  // connections running on them.
  const Options& options_;
  // Bytes sent after the first packet, prefixes included; compared with stop_after.
  std::uint64_t sent_ = 0;
  std::uint64_t total_in_ = 0;
  bool done_ = false;
};

asio::awaitable<void> serve(tcp::socket socket, const Options& options) {
  // Must be a shared_ptr, since send() calls shared_from_this(). Outside send mode this is the
  // only owner, so the connection goes when run() returns.
  auto connection = std::make_shared<Connection>(std::move(socket), options);
  co_await connection->run();
}

// Accepts for as long as the acceptor works and spreads connections over the contexts in turn:
// with three of them the order is 0, 1, 2, 0.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                  const Options& options) {
  std::size_t next = 0;
  for (;;) {
    auto& io = *contexts[next++ % contexts.size()];
    // The socket is created on the chosen context, so all its later operations run on that
    // context's thread, while accepting itself stays on the first one.
    auto [ec, socket] = co_await acceptor.async_accept(io, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: go on after a pause.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(io, serve(std::move(socket), options), asio::detached);
  }
}

// The whole text must be a number that fits the type of out: "80x", an empty string and, for the
// port, 70000 are refused.
bool number(std::string_view text, auto& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns false for anything it does not understand, and main() then prints the usage text. If an
// option is repeated, the last one counts.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view& v) {
      // An option at the end of the line without its value makes its branch condition false; no
      // later branch matches either, so the final else refuses it.
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string_view v;
    if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--host" && value(v)) {
      o.host = std::string(v);
    } else if (a == "--port" && value(v)) {
      if (!number(v, o.port)) return false;
      o.port_given = true;
    } else if (a == "--mode" && value(v)) {
      if (v == "echo") o.mode = Mode::Echo;
      else if (v == "echo-frames") o.mode = Mode::EchoFrames;
      else if (v == "send") o.mode = Mode::Send;
      else if (v == "sink") o.mode = Mode::Sink;
      else return false;
    } else if (a == "--frames" && value(v)) {
      if (!number(v, o.frames)) return false;
    } else if (a == "--size" && value(v)) {
      // The upper bound keeps the size within the 16-bit prefix that send() writes.
      if (!number(v, o.size) || o.size > kLargestBody) return false;
    } else if (a == "--interval-ms" && value(v)) {
      if (!number(v, o.interval_ms)) return false;
    } else if (a == "--ack-bytes" && value(v)) {
      if (!number(v, o.ack_bytes)) return false;
    } else if ((a == "--close-after" || a == "--reset-after") && value(v)) {
      // Zero is refused because stop_after uses it for "no limit".
      if (!number(v, o.stop_after) || o.stop_after == 0) return false;
      // Both options share one limit, so the later of the two decides the byte count as well as
      // the way of closing.
      o.reset = a == "--reset-after";
    } else if (a == "--threads" && value(v)) {
      if (!number(v, o.threads) || o.threads == 0) return false;
    } else {
      return false;
    }
  }
  return o.port_given;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Bad arguments and a bad address exit with 2, a port that cannot be opened with 1.
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // One context for each thread. A connection stays on one of them, so its members need no locks.
  for (unsigned t = 0; t < options.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));

  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) {
    std::fprintf(stderr, "rpcport: not an IP address: %s\n", options.host.c_str());
    return 2;
  }
  tcp::acceptor acceptor(*contexts.front());
  tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again soon after a restart, while old connections still linger in the
  // system. Each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "rpcport: cannot listen on %s:%u: %s\n", options.host.c_str(), options.port,
                 ec.message().c_str());
    return 1;
  }
  // Asks the socket and not the options, since port 0 has been replaced by a real one. The flush
  // matters when the output is a pipe, where the line would otherwise wait in the buffer.
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set signals(*contexts.front(), SIGINT, SIGTERM);
  // The handler runs on the first context but may stop the others, as stop() can be called from
  // another thread.
  signals.async_wait([&](auto, int) {
    for (auto& io : contexts) io->stop();
  });
  asio::co_spawn(*contexts.front(), accept_loop(acceptor, contexts, options), asio::detached);

  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Without a guard, run() would return at once on a context that has no connection yet.
  for (auto& io : contexts) guards.push_back(asio::make_work_guard(*io));
  // Starts at 1 because the main thread itself runs the first context.
  for (std::size_t t = 1; t < contexts.size(); ++t) threads.emplace_back([&io = *contexts[t]] { io.run(); });
  contexts.front()->run();
  // The workers must be stopped before join(), as their guards would keep run() going; stopping a
  // context twice does no harm.
  for (auto& io : contexts) io->stop();
  for (auto& t : threads) t.join();
  return 0;
}
