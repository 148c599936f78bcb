#include "support/raw_exchange.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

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

}  // namespace tovek::test
