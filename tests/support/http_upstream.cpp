/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads
 * up to the blank line, records the head and calls the handler. The `stopping_` flag is what ends
 * these threads: the loops poll in 20 ms slices so that they notice it soon, and a handler has to
 * watch it for itself.
 */
#include "support/http_upstream.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tovek::test {

HttpUpstream::HttpUpstream(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first because it alone appends to `connections_`; after that the vector
// can be walked without a lock. A handler that does not return blocks this destructor.
HttpUpstream::~HttpUpstream() {
  stopping_ = true;
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

std::vector<std::string> HttpUpstream::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void HttpUpstream::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        // Bytes that arrived after the blank line are cut off, so a handler does not see the start
        // of a body that came along with the head.
        head.resize(head.find("\r\n\r\n") + 4);
        {
          // Recorded before the handler runs, so a test that has its answer also finds the head in
          // heads(). The lock ends with this block, which lets the handler call heads() itself.
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        handler_(fd, head);
      }
      ::close(fd);
    });
  }
}

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tovek::test
