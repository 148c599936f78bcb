#include "support/raw_exchange.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <string>

namespace tovek::test {

std::string raw_exchange(uint16_t port, bool tls, std::string_view bytes, std::chrono::milliseconds limit,
                         std::string_view then) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return got;
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  auto put = [&](std::string_view b) {
    if (b.empty()) return true;
    if (ssl) return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  };
  auto take = [&] {
    char buf[4096];
    const long n = ssl ? SSL_read(ssl, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  bool ok = true;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  if (ok && put(bytes)) {
    if (!then.empty()) ok = take() && put(then);
    while (ok && take()) {
    }
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  return got;
}

SentThenRead send_then_read(uint16_t port, bool tls, std::string_view bytes, std::size_t more,
                            std::chrono::milliseconds limit) {
  SentThenRead out;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
