#pragma once
// A plain-HTTP peer on loopback for the tests of the task and of the stand-in: it answers requests
// from a table of paths (status, body, extra header lines; a list of answers is given out in turn,
// the last one repeated) on a thread of its own, counts the requests of each path and keeps the
// body of the last one. Enough for a provider's discovery document, key set and token endpoint.
// Header-only, for both test programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovek::test {

class HttpPeer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string headers;  // "Name: value\r\n" lines
  };

  HttpPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, Answer answer) { set(path, std::vector<Answer>{std::move(answer)}); }
  void set(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard g(lock_);
    answers_[path] = std::move(answers);
  }
  int requests(const std::string& path) {
    std::lock_guard g(lock_);
    return counts_[path];
  }
  // The body of the last request of `path` (empty when none came).
  std::string last_body(const std::string& path) {
    std::lock_guard g(lock_);
    return bodies_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      std::string body;
      if (const auto end = request.find("\r\n\r\n"); end != std::string::npos) {
        body = request.substr(end + 4);
        const size_t length = content_length(request.substr(0, end));
        while (body.size() < length) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          body.append(buf, static_cast<size_t>(n));
        }
      }
      Answer a{404, "", ""};
      {
        std::lock_guard g(lock_);
        ++counts_[path];
        bodies_[path] = std::move(body);
        if (auto it = answers_.find(path); it != answers_.end() && !it->second.empty()) {
          a = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
      }
      const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                              a.headers + "Content-Length: " + std::to_string(a.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + a.body;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  static size_t content_length(std::string head) {
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
  std::thread thread_;
};

}  // namespace tovek::test
