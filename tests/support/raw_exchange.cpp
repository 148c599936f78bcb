#include "support/raw_exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tovek::test {

namespace {

RawEnd exchange(uint16_t port, bool tls, std::string_view bytes, std::chrono::milliseconds limit, std::string_view then,
                bool fin) {
  RawEnd end;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return end;
  // The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It bounds
  // each single read, so a server that keeps sending small pieces can hold the call for longer
  // than the limit in total.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return end;
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  auto put = [&](std::string_view b, bool last) {
    // Corked, the bytes wait in the socket; the shutdown then sends them with the FIN in one
    // segment.
    const int on = 1;
    if (last && fin) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool ok = true;
    if (!b.empty()) {
      if (ssl)
        ok = SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
      else
        ok = send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Just the sending side closes, so the answer can still be read. Over TLS this is a bare FIN
    // with no close_notify before it.
    if (last && fin) shutdown(fd, SHUT_WR);
    return ok;
  };
  bool timed_out = false;
  auto take = [&] {
    char buf[4096];
    // Cleared so that an EAGAIN left by an earlier call is not taken for a timeout of this read.
    errno = 0;
    const long n = ssl ? SSL_read(ssl, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      end.got.append(buf, static_cast<size_t>(n));
      return true;
    }
    const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
    // Tells a read that hit the receive timeout from a connection that ended. Plain recv then
    // gives -1 with EAGAIN, while TLS reports WANT_READ or a syscall error with EAGAIN. A FIN or a
    // reset leaves this false.
    timed_out = ssl ? SSL_get_error(ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ ||
                          (SSL_get_error(ssl, static_cast<int>(n)) == SSL_ERROR_SYSCALL && again)
                    : n < 0 && again;
    return false;
  };
  bool ok = true;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  if (ok && put(bytes, then.empty())) {
    // The second part waits for one successful read, which may hold just the start of the answer;
    // the loop below gathers the rest.
    if (!then.empty()) ok = take() && put(then, true);
    while (ok && take()) {
    }
    end.closed = ok && !timed_out;
  }
  // The descriptor given to SSL_set_fd is not closed by SSL_free, so it is closed separately
  // below.
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  return end;
}

}  // namespace

std::string raw_exchange(uint16_t port, bool tls, std::string_view bytes, std::chrono::milliseconds limit,
                         std::string_view then) {
  return exchange(port, tls, bytes, limit, then, false).got;
}

RawEnd raw_exchange_with_fin(uint16_t port, bool tls, std::string_view bytes, std::chrono::milliseconds limit,
                             std::string_view then) {
  return exchange(port, tls, bytes, limit, then, true);
}

SentThenRead send_then_read(uint16_t port, bool tls, std::string_view bytes, std::size_t more,
                            std::chrono::milliseconds limit) {
  SentThenRead out;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Without a send timeout, a server that stops reading would block the writes for good once the
  // socket buffers fill.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  auto put = [&](const char* data, std::size_t n) {
    if (ssl) return SSL_write(ssl, data, static_cast<int>(n)) == static_cast<int>(n);
    return send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  };
  if (ok) {
    out.sent = put(bytes.data(), bytes.size());
    const std::string filler(64 * 1024, 'f');
    // The filler goes out in pieces of at most 64 KiB: 150000 bytes leave as 65536, 65536 and
    // 18928. The first failed write stops it, but reading still follows, so an answer sent early
    // is kept.
    for (std::size_t left = more; out.sent && left > 0;) {
      const std::size_t n = std::min(left, filler.size());
      out.sent = put(filler.data(), n);
      left -= n;
    }
    char buf[16384];
    for (;;) {
      if (ssl) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          out.got.append(buf, static_cast<size_t>(n));
          continue;
        }
        // OpenSSL gives ZERO_RETURN for a received close_notify; a bare FIN, a reset or a timeout
        // gives another code.
        out.orderly = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
      } else {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          out.got.append(buf, static_cast<size_t>(n));
          continue;
        }
        out.orderly = n == 0;
      }
      break;
    }
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  return out;
}

}  // namespace tovek::test
