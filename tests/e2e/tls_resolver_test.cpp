// A certificate renewed in the platform's certificate store is served by the running task: after
// the poll interval a new handshake presents the new certificate, while a connection opened with
// the old one goes on answering. No restart.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/tls.hpp"
#include "support/process.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "renew.example";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// One TLS connection to the listener over loopback, kept open for requests. Failures leave it
// closed; the caller checks ok().
class TlsConnection {
 public:
  explicit TlsConnection(uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "another-name.example");  // the name asked for changes nothing
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool ok() const { return ok_; }
  X509Ptr peer() const { return X509Ptr(ok_ ? SSL_get1_peer_certificate(ssl_) : nullptr); }
  bool presents(const std::string& pem) const {
    X509Ptr mine = parse_cert(pem), theirs = peer();
    return mine && theirs && X509_cmp(mine.get(), theirs.get()) == 0;
  }
  // The status line of a GET on this connection (kept alive), or empty.
  std::string status_line(const std::string& path) {
    if (!ok_) return "";
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return "";
    std::string got;
    char buf[4096];
    // Read to the end of the answer: its headers give the body length.
    for (;;) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t cl = got.find("Content-Length: ");
        const size_t body = cl == std::string::npos || cl > head_end ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head_end + 4 + body) break;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// Puts `m` in the certificate store of `data` as this server's key-file certificate for the host,
// in place of the one there before.
void store(const DataDir& data, const http::TlsMaterial& m) {
  const auto chain = data.write("chain.pem", m.cert_chain);
  const auto key = data.write("key.pem", m.private_key);
  auto r = data.jurixadm({"keyfile", "add", "--host", kHost, "--servers", "CN=Server1/O=Example", "--chain",
                          chain.string(), "--key", key.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

http::TlsMaterial material() {
  auto m = http::make_self_signed(kHost);
  EXPECT_TRUE(m);
  return m ? *m : http::TlsMaterial{};
}

TEST(TlsRenewal, ANewHandshakeAfterThePollIntervalGetsTheRenewedCertificate) {
  const http::TlsMaterial first = material();
  const http::TlsMaterial renewed = material();
  DataDir data;
  store(data, first);
  ASSERT_EQ(data.jurixadm({"set", "TOVEK_WEB_HOST", kHost}).status, 0);
  const uint16_t https = free_port(), http = free_port();
  data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) +
                                     "\nhttpPort: " + std::to_string(http) + "\ntlsPoll: 500\n");
  Process task(TOVEK_BINARY, {}, data.env());
  ASSERT_TRUE(comes_up(task, [&] { return data.console().find("HTTPS Listening on") != std::string::npos; }))
      << data.console();
  ASSERT_TRUE(comes_up(task, [&] { return TlsConnection(https).ok(); })) << data.console();

  {  // the connections close before the task stops, which then need not wait for them
    TlsConnection old(https);
    ASSERT_TRUE(old.ok());
    EXPECT_TRUE(old.presents(first.cert_chain));
    EXPECT_EQ(old.status_line("/static/login.js"), "HTTP/1.1 200 OK");

    store(data, renewed);
    // The next poll (every 500 ms) finds it: a bound of its own would only say how busy the
    // machine is.
    ASSERT_TRUE(eventually([&] { return TlsConnection(https).presents(renewed.cert_chain); }, 60s))
        << data.console();
    TlsConnection later(https);
    EXPECT_TRUE(later.presents(renewed.cert_chain));
    EXPECT_EQ(later.status_line("/static/login.js"), "HTTP/1.1 200 OK");

    // The connection that began with the old certificate still answers, with that certificate.
    EXPECT_EQ(old.status_line("/static/login.js"), "HTTP/1.1 200 OK");
    EXPECT_TRUE(old.presents(first.cert_chain));
  }

  EXPECT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  EXPECT_EQ(task.wait(10s), 0) << data.console();
}

}  // namespace
}  // namespace tovek::test
