#include "web/detail/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tovek::web {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// The BIO under every TlsStream: recv and send on the stream's socket, whatever descriptor it has
// now (none once closed: a number reused by another connection is never touched). send never
// raises SIGPIPE: a peer that went away is an error of this connection, not a signal to the process.
//
// Each direction keeps the errno of its own last failed call, and both are cleared before every
// call into OpenSSL: the error an operation reports is one that happened during it, in the
// direction that failed (a read that finds the transport gone reads a reset, not the "try again"
// of some earlier read or a write's broken pipe).
//
// While a write or the handshake runs, what OpenSSL sends is kept in `out` instead, to go out in
// one call; and while some of it waits for the socket, whatever else OpenSSL sends (a read's
// answer to the peer) queues behind it, so records leave in the order they were made.
struct SocketBio {
  asio::ip::tcp::socket* socket = nullptr;
  int error[2] = {0, 0};  // by direction: errno of the failed recv, of the failed send
  bool gathering = false;
  bool handshaking = false;  // a handshake step runs
  std::vector<char> out;  // records not sent yet
  std::size_t sent = 0;   // of `out`
};

// The buffer of the last finished write of this thread, for the next one: a batch allocates
// nothing once the server runs, and a connection that is not writing holds none.
thread_local std::vector<char> spare_out;

// Room for `more` bytes behind the records still queued, which move to the front.
void take_out(SocketBio& s, std::size_t more) {
  s.out.erase(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(s.sent));
  s.sent = 0;
  const std::size_t capacity = s.out.size() + more;
  if (s.out.capacity() >= capacity) return;
  if (spare_out.capacity() >= capacity) {
    spare_out.assign(s.out.begin(), s.out.end());
    s.out.swap(spare_out);
    spare_out.clear();
  }
  s.out.reserve(capacity);
}

void give_out(SocketBio& s) {
  s.out.clear();
  s.sent = 0;
  if (s.out.capacity() > spare_out.capacity()) s.out.swap(spare_out);
  std::vector<char>().swap(s.out);
}

SocketBio* socket_bio(SSL* ssl) {
  BIO* bio = SSL_get_rbio(ssl);
  return bio ? static_cast<SocketBio*>(BIO_get_data(bio)) : nullptr;
}

int descriptor(const SocketBio& s) { return s.socket->is_open() ? s.socket->native_handle() : -1; }

// One recv or one send on the non-blocking socket, made again when a signal interrupted it.
ssize_t transfer(int fd, char* data, std::size_t n, bool reading) {
  ssize_t r;
  do {
    r = reading ? ::recv(fd, data, n, 0) : ::send(fd, data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Sends what the last write encrypted and has not sent yet: 0 once all of it is sent, EAGAIN while
// the socket takes no more, or the errno of the send that failed (the rest is given up).
int flush(SocketBio& s) {
  while (s.sent < s.out.size()) {
    const int fd = descriptor(s);
    if (fd < 0) {
      give_out(s);
      return EBADF;
    }
    const ssize_t r = transfer(fd, s.out.data() + s.sent, s.out.size() - s.sent, false);
    if (r < 0) {
      const int e = errno == EWOULDBLOCK ? EAGAIN : errno;
      if (e != EAGAIN) give_out(s);
      return e;
    }
    s.sent += static_cast<std::size_t>(r);
  }
  give_out(s);
  return 0;
}

// flush() as an operation's outcome.
template <class Outcome>
Outcome flushed(SocketBio& s) {
  const int e = flush(s);
  if (e == 0) return {Outcome::Done};
  if (e == EAGAIN) return {Outcome::WantWrite};
  return {Outcome::Failed, 0, error_code(e, boost::system::system_category())};
}

int bio_io(BIO* b, char* data, int n, bool reading) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  int& error = s->error[reading ? 0 : 1];
  const int fd = descriptor(*s);
  if (fd < 0) {
    error = EBADF;
    return -1;
  }
  const ssize_t r = transfer(fd, data, static_cast<std::size_t>(n), reading);
  if (r < 0) {
    error = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) reading ? BIO_set_retry_read(b) : BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(r);
}

int bio_read(BIO* b, char* data, int n) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  // A handshake step that made records the peer has not seen yet reads next for the peer's answer
  // to them, which cannot have come: it waits for the socket without asking it first.
  if (s->handshaking && s->sent < s->out.size()) {
    BIO_clear_retry_flags(b);
    BIO_set_retry_read(b);
    return -1;
  }
  return bio_io(b, data, n, true);
}
int bio_write(BIO* b, const char* data, int n) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  if (s->gathering || s->sent < s->out.size()) {
    BIO_clear_retry_flags(b);
    s->out.insert(s->out.end(), data, data + n);
    return n;
  }
  return bio_io(b, const_cast<char*>(data), n, false);
}
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
int bio_destroy(BIO* b) {
  delete static_cast<SocketBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovek socket");
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, ssl_st* ssl) : SocketStream(std::move(socket), ssl) {
  BIO* bio = BIO_new(socket_bio_method());
  if (bio) {
    auto* data = new SocketBio;
    data->socket = &state_->socket;
    BIO_set_data(bio, data);
    SSL_set_bio(ssl, bio, bio);
  }
  // A record is read with its header in one call, not the header and then the rest.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl);
}

void TlsStream::begin(State& s) {
  // Looking costs a tenth of clearing, and the queue is nearly always empty.
  if (ERR_peek_error() != 0) ERR_clear_error();
  if (SocketBio* bio = socket_bio(s.ssl)) bio->error[0] = bio->error[1] = 0;
}

TlsStream::Outcome TlsStream::outcome(State& s, int result, std::size_t bytes, Side side) {
  SSL* ssl = s.ssl;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
      return {Outcome::Done, bytes};
    case SSL_ERROR_WANT_READ:
      return {Outcome::WantRead};
    case SSL_ERROR_WANT_WRITE:
      return {Outcome::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
      return {Outcome::Failed, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      if (unsigned long e = ERR_get_error()) return {Outcome::Failed, 0, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
      // The direction of the operation first: a read fails by its recv, a write by its send.
      int sys = 0;
      if (SocketBio* bio = socket_bio(ssl)) sys = bio->error[side] ? bio->error[side] : bio->error[1 - side];
      if (sys) return {Outcome::Failed, 0, error_code(sys, boost::system::system_category())};
      return {Outcome::Failed, 0, asio::ssl::error::stream_truncated};
    }
    case SSL_ERROR_SSL: {
      unsigned long e = ERR_get_error();
      // The transport ended without the peer's close_notify.
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {Outcome::Failed, 0, asio::ssl::error::stream_truncated};
      return {Outcome::Failed, 0, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
    }
    default:
      return {Outcome::Failed, 0, asio::ssl::error::unexpected_result};
  }
}

TlsStream::Outcome TlsStream::handshake(State& s) {
  SocketBio* bio = socket_bio(s.ssl);
  if (!bio) return {Outcome::Failed, 0, asio::error::bad_descriptor};
  begin(s);
  bio->gathering = bio->handshaking = true;
  const Outcome o = outcome(s, SSL_do_handshake(s.ssl), 0, kReading);
  bio->gathering = bio->handshaking = false;
  // The request read with the client's Finished is answered without waiting for the peer: the
  // last records of the handshake go out in front of that answer.
  if (o.kind == Outcome::Done && SSL_has_pending(s.ssl) == 1) return o;
  return send_queued(s, o);
}

TlsStream::Outcome TlsStream::read(State& s, asio::mutable_buffer b) {
  if (b.size() == 0) return {Outcome::Done, 0};
  begin(s);
  std::size_t n = 0;
  int r = SSL_read_ex(s.ssl, b.data(), b.size(), &n);
  const Outcome o = outcome(s, r, n, kReading);
  return o.kind == Outcome::WantRead ? send_queued(s, o) : o;
}

TlsStream::Outcome TlsStream::write(State& s, const Batch& b) {
  SSL* ssl = s.ssl;
  SocketBio* bio = socket_bio(ssl);
  if (!bio) return {Outcome::Failed, 0, asio::error::bad_descriptor};
  // A write the socket was not ready for is done once the rest of its records has gone out.
  if (s.accepted > 0) {
    Outcome o = flushed<Outcome>(*bio);
    if (o.kind != Outcome::Done) return o;
    return {Outcome::Done, std::exchange(s.accepted, 0)};
  }
  const asio::const_buffer head = b.head.view();
  if (head.size() == 0 && b.count == 0) return {Outcome::Done, 0};
  begin(s);
  // Room for the records: each adds less than 64 bytes of its own (header, nonce, tag, type).
  take_out(*bio, TlsStream::kBatch + (TlsStream::kBatch / TlsStream::kRecord + 2) * 64);
  bio->gathering = true;
  std::size_t n = 0;
  Outcome failed{Outcome::Done};
  auto put = [&](asio::const_buffer piece) {
    const char* p = static_cast<const char*>(piece.data());
    std::size_t left = piece.size();
    while (left > 0) {
      std::size_t w = 0;
      const int r = SSL_write_ex(ssl, p, std::min(left, TlsStream::kRecord), &w);
      if (r <= 0) {
        failed = outcome(s, r, 0, kWriting);
        return false;
      }
      n += w;
      p += w;
      left -= w;
    }
    return true;
  };
  if (put(head))
    for (std::size_t i = 0; i < b.count && put(b.pieces[i]); ++i) {
    }
  bio->gathering = false;
  // A failure after some records reaches the next write, once these have gone out.
  if (n == 0) {
    if (bio->sent < bio->out.size()) flush(*bio);
    else give_out(*bio);
    return failed;
  }
  s.accepted = n;
  Outcome o = flushed<Outcome>(*bio);
  if (o.kind == Outcome::WantWrite) return o;
  s.accepted = 0;
  if (o.kind == Outcome::Failed) return o;
  return {Outcome::Done, n};
}

TlsStream::Outcome TlsStream::close_notify(State& s) {
  SocketBio* bio = socket_bio(s.ssl);
  if (!bio) return {Outcome::Done};
  if (SSL_is_init_finished(s.ssl) == 1 && (SSL_get_shutdown(s.ssl) & SSL_SENT_SHUTDOWN) == 0) {
    begin(s);
    // Made into the queue, behind whatever records wait there (a write cut short leaves its
    // rest), so that it never waits inside OpenSSL and leaves with them.
    bio->gathering = true;
    SSL_shutdown(s.ssl);
    bio->gathering = false;
    ERR_clear_error();
  }
  const Outcome o = flushed<Outcome>(*bio);
  if (o.kind != Outcome::WantWrite) s.accepted = 0;
  return o;
}

TlsStream::Outcome TlsStream::send_queued(State& s, Outcome o) {
  SocketBio* bio = socket_bio(s.ssl);
  if (!bio || s.accepted > 0 || bio->sent == bio->out.size()) return o;
  const Outcome sent = flushed<Outcome>(*bio);
  return o.kind == Outcome::Failed || sent.kind == Outcome::Done ? o : sent;
}

void send_close_notify(ssl_st* ssl) {
  if (SSL_is_init_finished(ssl) != 1 || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) return;
  SocketBio* bio = socket_bio(ssl);
  // The alert goes behind the records already made, or not at all.
  if (!bio || flush(*bio) != 0) return;
  ERR_clear_error();
  bio->error[0] = bio->error[1] = 0;
  SSL_shutdown(ssl);
  ERR_clear_error();
}

namespace {

// Record blocks let go by finished writes, for the next writes of this thread.
struct BlockShelf {
  static constexpr std::size_t kKept = 16;
  std::vector<char*> blocks;
  ~BlockShelf() {
    for (char* b : blocks) delete[] b;
  }
};
thread_local BlockShelf shelf;

}  // namespace

TlsStream::Gathered::~Gathered() {
  if (!block_) return;
  if (shelf.blocks.size() < BlockShelf::kKept)
    shelf.blocks.push_back(block_);
  else
    delete[] block_;
}

void TlsStream::Gathered::append(const void* data, std::size_t n) {
  if (!block_) {
    if (shelf.blocks.empty()) {
      block_ = new char[kRecord];
    } else {
      block_ = shelf.blocks.back();
      shelf.blocks.pop_back();
    }
  }
  std::memcpy(block_ + size_, data, n);
  size_ += n;
}

bool TlsStream::has_pending() const { return SSL_has_pending(state_->ssl) == 1; }

void teardown(boost::beast::role_type, TlsStream& stream, error_code& ec) {
  send_close_notify(stream.native_handle());
  ec = {};
}

}  // namespace tovek::web
