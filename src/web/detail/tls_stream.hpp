#pragma once
// TlsStream: the server side of a TLS connection, with OpenSSL reading and writing the socket
// itself and Asio only waiting until the socket is ready. Nothing sits between the two: a read
// decrypts from OpenSSL's record straight into the caller's buffer, a write encrypts the caller's
// bytes into records, and a connection that waits holds no buffer at all (OpenSSL lets go of its
// own buffers while they are empty). One write encrypts up to kBatch bytes into whole records and
// sends them with one system call. Small pieces at its front (a WebSocket frame's header, the
// fields of a response header) are copied into one record, and only as many bytes behind them as
// leave the rest in full records taken straight from the caller's buffers. What the handshake
// sends last (the session tickets of TLS 1.3) leaves with the first answer when the request came
// with the client's last handshake message, as browsers send it: one send for both.
//
// The socket, its deadline and its waits are SocketStream's, as for a plain connection. Errors are
// those the Asio TLS stream reports (eof after the peer's close_notify, stream_truncated for a
// transport that ends without one).
//
// At most one read-side operation (handshake, wait, read) and one write (close_notify's included)
// at a time, all on the socket's executor. Includes Asio: only for the .cpp files of the web layer.

#include <boost/beast/core/role.hpp>

#include <algorithm>
#include <cstddef>

#include "web/detail/socket_stream.hpp"

namespace tovek::web {

class TlsStream : public SocketStream {
 public:
  // Takes over `ssl`, a server session not yet started, which then reads and writes `socket`.
  TlsStream(boost::asio::ip::tcp::socket socket, ssl_st* ssl);
  TlsStream(TlsStream&&) noexcept = default;

  ssl_st* native_handle() { return state_->ssl; }

  // Whether OpenSSL holds decrypted bytes that a read would return without the socket.
  bool has_pending() const;

  template <class Token>
  auto async_handshake(Token&& token) {
    return run<false>(kReading, [](State& s, bool) { return handshake(s); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return run<true>(kReading, [b = first_of(buffers)](State& s, bool) { return read(s, b); },
                     std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return run<true>(kWriting, [b = batch(buffers)](State& s, bool) { return write(s, b); },
                     std::forward<Token>(token));
  }

  // Sends the records still held and close_notify behind them, waiting for the socket to take
  // them but not for the peer's answer: the end of this side's TLS stream. Nothing is sent when
  // the handshake is not over or close_notify went already. A write, as far as the stream's one
  // write at a time goes.
  template <class Token>
  auto async_close_notify(Token&& token) {
    return run<false>(kWriting, [](State& s, bool) { return close_notify(s); }, std::forward<Token>(token));
  }

  // The most plaintext one record carries, and one write at most (a 64 KiB WebSocket frame with
  // its header is one write).
  static constexpr std::size_t kRecord = 16 * 1024;
  static constexpr std::size_t kBatch = 8 * kRecord;

 private:
  struct Batch;

  static Outcome handshake(State& s);
  static Outcome read(State& s, boost::asio::mutable_buffer b);
  // Encrypts the batch into records kept in the order they are to go out, behind any still
  // queued, and sends them with one call; once they are all sent, the number of bytes it carries.
  static Outcome write(State& s, const Batch& b);
  static Outcome close_notify(State& s);
  // A read-side operation that ends with `o` (waiting for the peer, done or failed) first sends
  // the records queued behind no write of its own: the peer may be waiting for them.
  static Outcome send_queued(State& s, Outcome o);
  // Readies a call into OpenSSL: no error of an earlier call is left to be taken for its own.
  static void begin(State& s);
  // What the call just made answered; `side` is the direction whose transport error it reports
  // first.
  static Outcome outcome(State& s, int result, std::size_t bytes, Side side);

  // Small pieces copied into one block of at most one record. The blocks are kept per thread
  // for the next write, so a write that gathers allocates nothing once the server runs.
  class Gathered {
   public:
    Gathered() = default;
    ~Gathered();
    Gathered(Gathered&& o) noexcept : block_(o.block_), size_(o.size_) { o.block_ = nullptr; }
    Gathered& operator=(Gathered&&) = delete;
    void append(const void* data, std::size_t n);
    boost::asio::const_buffer view() const { return {block_, size_}; }

   private:
    char* block_ = nullptr;  // taken at the first append
    std::size_t size_ = 0;
  };

  // What one write sends: the gathered head, then pieces of the caller's buffers as they are.
  struct Batch {
    static constexpr std::size_t kPieces = 8;
    Gathered head;
    boost::asio::const_buffer pieces[kPieces];
    std::size_t count = 0;
  };
  template <class Buffers>
  static Batch batch(const Buffers& buffers) {
    namespace asio = boost::asio;
    const auto begin = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    std::size_t total = 0, pieces = 0, first = 0;
    for (auto it = begin; it != end && total < kBatch; ++it) {
      const std::size_t n = asio::const_buffer(*it).size();
      if (n == 0) continue;
      if (pieces++ == 0) first = n;
      total += n;
    }
    total = std::min(total, kBatch);
    // The head: a small first piece, and behind it the bytes that leave the rest a whole number
    // of records (the shortest record of the write is then its first, not a tail after it).
    std::size_t head = 0;
    if (pieces > 1 && first < kRecord) head = std::min(kRecord, first + (total - first) % kRecord);
    Batch b;
    std::size_t left = total;
    for (auto it = begin; it != end && left > 0; ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      piece = asio::const_buffer(piece.data(), std::min(piece.size(), left));
      if (head > 0) {
        const std::size_t n = std::min(piece.size(), head);
        b.head.append(piece.data(), n);
        head -= n;
        left -= n;
        piece += n;
        if (piece.size() == 0) continue;
      }
      if (b.count == Batch::kPieces) break;
      b.pieces[b.count++] = piece;
      left -= piece.size();
    }
    return b;
  }
};

// Sends close_notify on `ssl` now, without waiting: when its handshake is over, none was sent yet
// and the socket takes it at once, behind whatever records are still queued (an earlier write's,
// the handshake's tickets).
// Otherwise nothing; either way the connection ends next.
void send_close_notify(ssl_st* ssl);

// How a WebSocket's close over it ends its sending side: close_notify now (the socket's end
// follows).
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

}  // namespace tovek::web
