#pragma once
// Settings of one web application and its listener. The defaults are the framework's release
// defaults; the application sets the address, port, secret key and TLS material over them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/forms.hpp"

namespace tovek::web {

struct TlsSettings {
  std::string chain_pem{};  // leaf certificate first, then the chain
  std::string key_pem{};    // PKCS#8, PKCS#1 or SEC1
  // Cipher suites by their standard names (TLS_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_...); TLS 1.3
  // and TLS 1.2 suites may be mixed. Empty: OpenSSL's defaults.
  std::vector<std::string> suites{};
  // The client's order decides unless this is set: a client with AES hardware lists AES-GCM first.
  bool prefer_server_order = false;
};

struct ShutdownSettings {
  std::chrono::milliseconds grace{2000};  // in-flight requests run on
  std::chrono::milliseconds mercy{3000};  // then connections are cancelled and closed gracefully
  bool force = true;                      // then every socket left is closed
};

// The lingering close of a connection whose peer may still be sending (web/lingering.hpp): what
// was written is sent, the sending side is ended, and what the peer sends is read and dropped until
// it ends its side, for at most `time` in all and `timeout` between two reads, and at most `bytes`.
// Closing a socket that holds unread bytes sends a reset, which makes the peer's system drop what
// it had not yet taken of ours. (The bounds of nginx's lingering_time and lingering_timeout.)
struct LingerLimits {
  std::chrono::milliseconds time{30000};
  std::chrono::milliseconds timeout{5000};
  std::size_t bytes = 64u * 1024 * 1024;
};

struct Limits {
  FormLimits forms;
  std::size_t header = 32 * 1024;           // request line and header fields
  std::chrono::milliseconds keep_alive{5000};      // idle time between requests
  std::chrono::milliseconds header_timeout{10000};  // to read the request line and headers once started
  std::chrono::milliseconds body_timeout{30000};    // to read a request body
  std::chrono::milliseconds write_timeout{60000};   // for each write of a response
  std::chrono::milliseconds tls_handshake_timeout{10000};
  LingerLimits linger;  // for an answer that closes the connection, and an upgraded connection's end
};

struct Settings {
  std::array<std::uint8_t, 64> secret_key{};  // private cookies; the HKDF input
  std::string address = "0.0.0.0";            // an IPv4 or IPv6 literal
  std::uint16_t port = 0;                     // 0: any free port (see Server::local_port)
  std::optional<TlsSettings> tls;             // set: the listener speaks TLS only
  // A header that marks a request secure when its value is "https" (letters in any case), for a
  // TLS-terminating proxy in front of a plain listener. Unset: only TLS is secure.
  std::optional<std::string> proxy_proto_header;
  std::string real_ip_header = "X-Real-IP";  // the client address when it holds an IP address
  bool colors = false;                       // colours in the framework's own console output
  ShutdownSettings shutdown;
  Limits limits;
};

}  // namespace tovek::web
