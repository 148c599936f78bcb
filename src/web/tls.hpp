#pragma once
// TLS server contexts. A TlsContext shares one OpenSSL SSL_CTX; a handshake keeps its own
// reference, so a context can be replaced while connections that started with it go on.

#include <functional>
#include <memory>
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

class TlsContext {
 public:
  // A server context from a PEM chain (leaf first) and key, with `suites` (standard names, in
  // order), TLS 1.2 minimum, ALPN "http/1.1" and, when asked, the server's suite order preferred.
  // Errors name the failing step: no certificate, a damaged certificate in the chain, a bad key
  // (an encrypted one too: no passphrase is ever asked for), key and certificate not matching, an
  // unknown suite.
  static Expected<TlsContext, Error> from_pem(std::string_view chain_pem, std::string_view key_pem,
                                              const std::vector<std::string>& suites,
                                              bool prefer_server_order = true);
  static Expected<TlsContext, Error> from_settings(const TlsSettings& s) {
    return from_pem(s.chain_pem, s.key_pem, s.suites, s.prefer_server_order);
  }
  // Adopts one reference to an existing context.
  static TlsContext adopt(ssl_ctx_st* ctx);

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
