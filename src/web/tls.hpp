#pragma once
// TLS server contexts. A TlsContext shares one OpenSSL SSL_CTX; a handshake keeps its own
// reference, so a context can be replaced while connections that started with it go on.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/settings.hpp"
#include "web/task.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tovek::web {

// The keys that seal session tickets. Every server context of the process shares one ring, so a
// client resumes its session across a change of certificate. A new key seals from each rotation
// on; the one before it still opens the tickets it sealed, which are then renewed under the new
// key, until the rotation after. A period as long as the session lifetime keeps every ticket
// usable for its whole life while no key lives longer than two lifetimes.
class TicketKeys {
 public:
  using Clock = std::chrono::steady_clock;
  struct Key {
    std::array<unsigned char, 16> name;  // sent in the clear in front of each ticket
    std::array<unsigned char, 32> aes;   // AES-256-CBC
    std::array<unsigned char, 32> hmac;  // HMAC-SHA256
  };

  explicit TicketKeys(Clock::duration period, std::function<Clock::time_point()> now = Clock::now);
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // The ring of the process's server contexts, rotated every kProcessPeriod, their session
  // lifetime.
  static const std::shared_ptr<TicketKeys>& process();
  static constexpr std::chrono::seconds kProcessPeriod{7200};

  // The key that seals a new ticket now; none while the system has no randomness to make one.
  std::optional<Key> sealing();
  // The key named `name`, and whether a ticket it opens should be sealed anew; none when the
  // name is no longer (or never was) in the ring.
  std::optional<std::pair<Key, bool>> opening(const unsigned char* name);

 private:
  void rotate_if_due();

  Clock::duration period_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::optional<Key> current_, previous_;  // under mutex_
  Clock::time_point rotated_;             // under mutex_
};

class TlsContext {
 public:
  // A server context from a PEM chain (leaf first) and key, with `suites` (standard names, in
  // order), TLS 1.2 minimum, ALPN "http/1.1" and, when asked, the server's suite order preferred.
  // Errors name the failing step: no certificate, a damaged certificate in the chain, a bad key
  // (an encrypted one too: no passphrase is ever asked for), key and certificate not matching, an
  // unknown suite.
  static Expected<TlsContext, Error> from_pem(std::string_view chain_pem, std::string_view key_pem,
                                              const std::vector<std::string>& suites,
                                              bool prefer_server_order = false);
  static Expected<TlsContext, Error> from_settings(const TlsSettings& s) {
    return from_pem(s.chain_pem, s.key_pem, s.suites, s.prefer_server_order);
  }
  // Adopts one reference to an existing context.
  static TlsContext adopt(ssl_ctx_st* ctx);

  // Session tickets of this context are sealed with `keys` (from_pem: TicketKeys::process()).
  void use_ticket_keys(std::shared_ptr<TicketKeys> keys);

  TlsContext() = default;
  ssl_ctx_st* native() const { return ctx_.get(); }
  explicit operator bool() const { return static_cast<bool>(ctx_); }

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// Picks the context for one connection just before its handshake. None: the listener's start
// context (built from Settings::tls at launch).
using TlsSelector = std::function<Task<std::optional<TlsContext>>()>;

// The OpenSSL names ("ECDHE-RSA-AES128-GCM-SHA256") of the standard TLS 1.2 suite names; TLS 1.3
// names go through unchanged. Split in the two lists OpenSSL configures separately.
struct OpenSslSuites {
  std::string tls13;  // for SSL_CTX_set_ciphersuites
  std::string tls12;  // for SSL_CTX_set_cipher_list
};
Expected<OpenSslSuites, Error> openssl_suites(const std::vector<std::string>& standard_names);

}  // namespace tovek::web
