// TLS clients for the connection benchmarks (bench/https_vs_nginx.sh): many handshakes, or many
// connections held open. Plain OpenSSL on blocking sockets, one thread per worker, so that the
// client's own cost stays small and predictable next to the server's.
//
//   tls_clients PORT PATH full SECONDS THREADS
//       new connections for SECONDS: a full handshake, one GET of PATH with "Connection: close",
//       the answer read to its end
//   tls_clients PORT PATH resumed SECONDS THREADS
//       the same, each connection resuming the session of the thread's last one (the
//       server's ticket or session cache); a connection the server did not resume counts apart
//   tls_clients PORT PATH hold COUNT THREADS
//       COUNT connections held open, idle but for one keep-alive GET of PATH every two seconds
//       (a server may close a connection idle for longer); prints "ready" when all are open and
//       holds them until standard input ends, then "reopened=N": connections the server closed
//       anyway, opened again
//
// The handshake cases print "connections=N resumed=R seconds=S"; a connection that fails stops
// the client with a message.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tls_clients: %s", what.c_str());
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    std::fprintf(stderr, " (%s)", buf);
  }
  std::fprintf(stderr, "\n");
  std::exit(1);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die(std::string("connect: ") + std::strerror(errno));
  return fd;
}

// Reads one answer: the header, then Content-Length bytes (keep-alive), or to the end of the
// stream when the server closes. False (with `why`) when the answer fails or is no 200.
bool read_answer(SSL* ssl, bool to_close, std::string& why) {
  std::string got;
  char buf[16384];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need != std::string::npos && got.size() >= need && !to_close) return true;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      int e = SSL_get_error(ssl, n);
      if (to_close && (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL)) {
        if (got.compare(0, 12, "HTTP/1.1 200") == 0) return true;
        why = "the answer was no 200: " + got.substr(0, 40);
        return false;
      }
      why = "reading the answer failed";
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (got.compare(0, 12, "HTTP/1.1 200") != 0) {
        why = "the answer was no 200: " + got.substr(0, 40);
        return false;
      }
      auto cl = got.find("ontent-Length: ");
      if (cl == std::string::npos) cl = got.find("ontent-length: ");
      if (cl == std::string::npos || cl > end) {
        why = "an answer without Content-Length";
        return false;
      }
      need = end + 4 + std::strtoull(got.c_str() + cl + 15, nullptr, 10);
    }
  }
}

void read_answer(SSL* ssl, bool to_close) {
  std::string why;
  if (!read_answer(ssl, to_close, why)) die(why);
}

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
};

Connection open_one(SSL_CTX* ctx, int port, SSL_SESSION* resume) {
  Connection c{connect_to(port), SSL_new(ctx)};
  if (!c.ssl) die("SSL_new");
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_tlsext_host_name(c.ssl, "localhost");
  if (resume) SSL_set_session(c.ssl, resume);
  if (SSL_connect(c.ssl) != 1) die("the handshake failed");
  return c;
}

bool send_request(SSL* ssl, const std::string& text) {
  return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

void request(SSL* ssl, const std::string& text) {
  if (!send_request(ssl, text)) die("writing the request failed");
}

// One keep-alive exchange on a held connection; false when the server has closed it.
bool ask(SSL* ssl, const std::string& text) {
  std::string why;
  if (send_request(ssl, text) && read_answer(ssl, false, why)) return true;
  ERR_clear_error();
  return false;
}

// With its close_notify: OpenSSL no longer resumes a session whose connection ended without one.
void close_one(Connection& c) {
  SSL_shutdown(c.ssl);
  SSL_free(c.ssl);
  ::close(c.fd);
}

void raise_descriptor_limit(std::size_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(want, r.rlim_cur), r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) die("the descriptor limit is below " + std::to_string(want));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tls_clients PORT PATH full|resumed|hold SECONDS|COUNT THREADS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const std::string mode = argv[3];
  const long amount = std::atol(argv[4]);
  const int threads = std::max(1, std::atoi(argv[5]));
  // A connection the server closed fails its write with a message instead of ending the client.
  ::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) die("SSL_CTX_new");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);

  const std::string close_request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string keep_request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";

  if (mode == "full" || mode == "resumed") {
    const bool resume = mode == "resumed";
    const auto until = Clock::now() + std::chrono::seconds(amount);
    std::atomic<long> total{0}, reused{0};
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        SSL_SESSION* last = nullptr;
        long n = 0, r = 0;
        while (Clock::now() < until) {
          Connection c = open_one(ctx, port, resume ? last : nullptr);
          if (SSL_session_reused(c.ssl)) ++r;
          request(c.ssl, close_request);
          read_answer(c.ssl, true);
          if (resume) {
            // The ticket came after the handshake; the session now holds it.
            if (last) SSL_SESSION_free(last);
            last = SSL_get1_session(c.ssl);
          }
          close_one(c);
          ++n;
        }
        if (last) SSL_SESSION_free(last);
        total += n;
        reused += r;
      });
    }
    for (auto& th : pool) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("connections=%ld resumed=%ld seconds=%.3f\n", total.load(), reused.load(), seconds);
    return 0;
  }

  if (mode == "hold") {
    raise_descriptor_limit(static_cast<std::size_t>(amount) + 64);
    // A server may close a connection idle for a few seconds (this task after five): each
    // connection asks again every two seconds, idle in between.
    constexpr auto kRefresh = std::chrono::seconds(2);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<long> reopened{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      const long share = amount / threads + (t < amount % threads ? 1 : 0);
      pool.emplace_back([&, share] {
        struct Held {
          Connection c;
          Clock::time_point last;
        };
        std::vector<Held> held;
        std::size_t next = 0;  // the connection asked longest ago: they are asked in turn
        auto refresh_due = [&] {
          while (!held.empty() && Clock::now() - held[next].last >= kRefresh) {
            // A connection the server closed anyway (a refresh late on a loaded machine) is
            // opened anew, so that the count stays; the number is reported.
            if (!ask(held[next].c.ssl, keep_request)) {
              close_one(held[next].c);
              held[next].c = open_one(ctx, port, nullptr);
              if (!ask(held[next].c.ssl, keep_request)) die("a reopened connection failed");
              ++reopened;
            }
            held[next].last = Clock::now();
            next = (next + 1) % held.size();
          }
        };
        while (static_cast<long>(held.size()) < share) {
          Connection c = open_one(ctx, port, nullptr);
          request(c.ssl, keep_request);
          read_answer(c.ssl, false);
          // Placed just before the next to ask, so the turn stays in order of the last request.
          held.insert(held.begin() + static_cast<std::ptrdiff_t>(next), Held{c, Clock::now()});
          next = (next + 1) % held.size();
          refresh_due();
        }
        ++opened;
        while (!stop) {
          refresh_due();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto& h : held) close_one(h.c);
      });
    }
    while (opened < threads) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop = true;
    for (auto& th : pool) th.join();
    std::printf("reopened=%ld\n", reopened.load());
    return 0;
  }
  std::fprintf(stderr, "tls_clients: unknown case %s\n", mode.c_str());
  return 2;
}
