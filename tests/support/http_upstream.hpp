#pragma once
// A small HTTP/1.1 server for tests that stands where the task expects another server: it accepts
// on a loopback port, reads each request's head and hands the connection to the test's handler,
// which writes whatever answer (or none) the test needs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovek::test {

class HttpUpstream {
 public:
  // `handler(fd, head)` answers one request on the connection `fd`; the connection is closed
  // after it returns.
  using Handler = std::function<void(int fd, const std::string& head)>;
  explicit HttpUpstream(Handler handler);
  ~HttpUpstream();  // stops accepting and waits for the handlers (which should watch stopping())
  HttpUpstream(const HttpUpstream&) = delete;
  HttpUpstream& operator=(const HttpUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_; }
  // The heads of the requests received so far, in order.
  std::vector<std::string> heads() const;

 private:
  void accept_loop();
  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Writes all of `data`; false once the peer has gone.
bool write_all(int fd, std::string_view data);

}  // namespace tovek::test
