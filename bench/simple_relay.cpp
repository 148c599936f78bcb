// The relay benchmark's simple relay, the limit of this machine for the relay's work: a plain
// WebSocket server speaking the task's relay framing, with nothing around it. Blocking sockets, a
// thread per direction of each session, large buffers:
//   - the first binary message names the server (item 19 of the first packet) and is written to
//     it unchanged once connected;
//   - browser -> server: the payload of every binary message, unmasked in place; whatever one
//     read brings is written with one gathered write;
//   - server -> browser: every whole frame {L uint16 little-endian, L bytes} becomes one binary
//     message, its header and the frame in one gathered write.
// Text messages (the task's pause and resume), pings and pongs are read and dropped; a close, or
// the end of either side, ends the session. No TLS, no origin check, no lookup: names map to
// addresses on the command line.
//
//   simple_relay PORT NAME=HOST:PORT...     e.g. simple_relay 18560 echo/Bench=127.0.0.1:18512

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kUpBuffer = 1 << 20;
constexpr std::size_t kDownBuffer = 1 << 20;
constexpr std::size_t kLargestFrame = 65537;
constexpr std::size_t kMostPieces = 256;  // payload pieces gathered into one write upstream

std::map<std::string, sockaddr_in, std::less<>> destinations;

bool write_all(int fd, iovec* v, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= v->iov_len) left -= v->iov_len, ++v, --count;
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool write_all(int fd, const void* p, std::size_t n) {
  iovec v{const_cast<void*>(p), n};
  return write_all(fd, &v, 1);
}

ssize_t read_some(int fd, void* p, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

std::string base64(const unsigned char* p, int n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The value of the request's Sec-WebSocket-Key field, matched without regard to case.
std::optional<std::string> websocket_key(std::string_view head) {
  constexpr std::string_view kName = "sec-websocket-key:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (line.size() < kName.size()) continue;
    if (!std::equal(kName.begin(), kName.end(), line.begin(),
                    [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); }))
      continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::uint16_t u16(const std::string& p, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8);
}

// The server named by the first packet: the last item of type 19 in the list that starts at
// 59 + N (N the int16 at 33).
std::optional<std::string> server_name(const std::string& packet) {
  if (packet.size() < 61) return std::nullopt;
  std::int64_t at = 59 + static_cast<std::int16_t>(u16(packet, 33));
  if (at < 0) return std::nullopt;
  std::optional<std::string> name;
  const auto size = static_cast<std::int64_t>(packet.size());
  while (size - at >= 4) {
    const std::uint16_t type = u16(packet, static_cast<std::size_t>(at));
    const std::uint16_t length = u16(packet, static_cast<std::size_t>(at) + 2);
    at += 4;
    if (type == 19) {
      if (size - at < length) return std::nullopt;
      name = packet.substr(static_cast<std::size_t>(at), length);
    }
    at += length;
  }
  return name;
}

// The browser's side: WebSocket frames as they arrive, one read at a time, with the payload
// unmasked in place. A frame's payload is taken piece by piece, so no message needs to fit.
class BrowserReader {
 public:
  explicit BrowserReader(int fd) : fd_(fd), buffer_(kUpBuffer) {}

  // Bytes read with the upgrade request that belong to the frames.
  void preload(std::string_view bytes) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    end_ = bytes.size();
  }

  // The first message, whole; none when it is no binary message or the browser went first.
  std::optional<std::string> first_message() {
    std::string message;
    for (;;) {
      const Step step = take([&](const std::uint8_t* p, std::size_t n) {
        message.append(reinterpret_cast<const char*>(p), n);
        return true;
      }, true);
      if (step == Step::MessageDone) return message_ == 2 ? std::optional(std::move(message)) : std::nullopt;
      if (step != Step::More || !fill()) return std::nullopt;
    }
  }

  // Copies the binary messages' payload to `server` until either side ends.
  void pump_to(int server) {
    std::vector<iovec> pieces;
    pieces.reserve(kMostPieces);
    for (;;) {
      pieces.clear();
      const Step step = take([&](const std::uint8_t* p, std::size_t n) {
        pieces.push_back({const_cast<std::uint8_t*>(p), n});
        return pieces.size() < kMostPieces;
      }, false);
      if (!pieces.empty() && !write_all(server, pieces.data(), static_cast<int>(pieces.size()))) return;
      if (step == Step::Ended) return;
      if (step == Step::More && !fill()) return;
    }
  }

 private:
  enum class Step { More, MessageDone, Full, Ended };

  // Reads more behind what is buffered; the unread rest (at most a header) moves to the front.
  bool fill() {
    if (at_ == end_) {
      at_ = end_ = 0;
    } else if (at_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    const ssize_t n = read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  // Walks the buffered frames, handing `sink` the unmasked payload of data frames; stops where
  // the buffer ends (More), after the last frame of a message when `stop_at_message` is set,
  // when `sink` has no more room (Full), or at a close frame (Ended).
  template <class Sink>
  Step take(Sink&& sink, bool stop_at_message) {
    for (;;) {
      if (left_ == 0 && !in_frame_) {
        const std::size_t have = end_ - at_;
        if (have < 2) return Step::More;
        const std::uint8_t* h = buffer_.data() + at_;
        std::size_t header = 2;
        std::uint64_t length = h[1] & 0x7f;
        if (length == 126) header += 2;
        if (length == 127) header += 8;
        const bool masked = h[1] & 0x80;
        if (masked) header += 4;
        if (have < header) return Step::More;
        if (length == 126) length = static_cast<std::uint64_t>(h[2]) << 8 | h[3];
        if (length == 127) {
          length = 0;
          for (int i = 0; i < 8; ++i) length = length << 8 | h[2 + i];
        }
        const std::uint8_t opcode = h[0] & 0x0f;
        if (opcode == 8) return Step::Ended;
        fin_ = h[0] & 0x80;
        control_ = opcode >= 8;
        if (!control_ && opcode != 0) message_ = opcode;
        if (masked) std::memcpy(mask_, h + header - 4, 4);
        else std::memset(mask_, 0, 4);
        mask_at_ = 0;
        left_ = length;
        in_frame_ = true;
        at_ += header;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, end_ - at_));
      std::uint8_t* p = buffer_.data() + at_;
      unmask(p, take);
      at_ += take;
      left_ -= take;
      bool room = true;
      if (take > 0 && !control_ && message_ == 2) room = sink(p, take);
      if (left_ > 0) return Step::More;
      in_frame_ = false;
      if (stop_at_message && fin_ && !control_) return Step::MessageDone;
      if (!room) return Step::Full;
    }
  }

  // Eight bytes at a time with the key repeated from where the frame's last piece left it.
  void unmask(std::uint8_t* p, std::size_t n) {
    std::uint8_t key[8];
    for (std::size_t i = 0; i < 8; ++i) key[i] = mask_[(mask_at_ + i) & 3];
    std::uint64_t word;
    std::memcpy(&word, key, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= word;
      std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i) p[i] ^= key[i & 7];
    mask_at_ = (mask_at_ + n) & 3;
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
  bool in_frame_ = false;
  bool fin_ = false;
  bool control_ = false;
  std::uint8_t message_ = 0;  // the opcode of the message the data frames belong to
  std::uint8_t mask_[4] = {};
  std::size_t mask_at_ = 0;
};

// The server's frames to the browser, each as one binary message, until either side ends.
void pump_frames(int server, int browser) {
  std::vector<std::uint8_t> buffer(kDownBuffer);
  std::size_t begin = 0, end = 0;
  for (;;) {
    const ssize_t n = read_some(server, buffer.data() + end, buffer.size() - end);
    if (n <= 0) break;
    end += static_cast<std::size_t>(n);
    while (end - begin >= 2) {
      const std::size_t frame = 2 + (buffer[begin] | static_cast<std::size_t>(buffer[begin + 1]) << 8);
      if (end - begin < frame) break;
      std::uint8_t head[10] = {0x82};
      std::size_t header = 2;
      if (frame < 126) {
        head[1] = static_cast<std::uint8_t>(frame);
      } else if (frame <= 0xffff) {
        head[1] = 126, head[2] = static_cast<std::uint8_t>(frame >> 8), head[3] = static_cast<std::uint8_t>(frame);
        header = 4;
      } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(frame) >> (56 - 8 * i));
        header = 10;
      }
      iovec v[2] = {{head, header}, {buffer.data() + begin, frame}};
      if (!write_all(browser, v, 2)) return;
      begin += frame;
    }
    if (begin == end) {
      begin = end = 0;
    } else if (buffer.size() - end < kLargestFrame) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
}

// The end of one direction ends the other's wait at once.
void server_to_browser(int server, int browser) {
  pump_frames(server, browser);
  ::shutdown(browser, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void session(int browser) {
  no_delay(browser);
  // The upgrade request, and the answer with the key's digest.
  std::string head;
  char chunk[4096];
  std::size_t end_of_head = std::string::npos;
  while (end_of_head == std::string::npos && head.size() < 16384) {
    const ssize_t n = read_some(browser, chunk, sizeof chunk);
    if (n <= 0) return (void)::close(browser);
    head.append(chunk, static_cast<std::size_t>(n));
    end_of_head = head.find("\r\n\r\n");
  }
  auto key = end_of_head == std::string::npos ? std::nullopt : websocket_key(head.substr(0, end_of_head + 2));
  if (!key) return (void)::close(browser);
  *key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + base64(digest, sizeof digest) + "\r\n\r\n";
  if (!write_all(browser, answer.data(), answer.size())) return (void)::close(browser);

  BrowserReader reader(browser);
  reader.preload(std::string_view(head).substr(end_of_head + 4));
  auto first = reader.first_message();
  std::optional<std::string> name = first ? server_name(*first) : std::nullopt;
  auto to = name ? destinations.find(*name) : destinations.end();
  if (to == destinations.end()) return (void)::close(browser);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to->second), sizeof to->second) != 0 ||
      !write_all(server, first->data(), first->size())) {
    if (server >= 0) ::close(server);
    return (void)::close(browser);
  }
  no_delay(server);
  std::thread down(server_to_browser, server, browser);
  reader.pump_to(server);
  ::shutdown(browser, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  down.join();
  ::close(server);
  ::close(browser);
}

[[noreturn]] void usage() {
  std::fputs("usage: simple_relay PORT NAME=HOST:PORT...\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('='), colon = arg.rfind(':');
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) usage();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(std::string(arg.substr(colon + 1)).c_str())));
    if (::inet_pton(AF_INET, std::string(arg.substr(eq + 1, colon - eq - 1)).c_str(), &to.sin_addr) != 1) usage();
    destinations.emplace(std::string(arg.substr(0, eq)), to);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("simple_relay: listen");
    return 1;
  }
  for (;;) {
    const int browser = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (browser < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("simple_relay: accept");
      return 1;
    }
    std::thread(session, browser).detach();
  }
}
