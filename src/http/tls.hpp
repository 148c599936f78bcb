#pragma once
// TLS material of the HTTPS listener: where its certificate and key come from (the platform's
// certificate store for TOVEK_WEB_HOST, the configuration's cert/key/ca, or a self-signed
// certificate made for the host) and the listener's TLS settings made from PEM text. The web
// layer's TlsContext::from_settings makes the server context from those settings.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "pelmar/pelmar.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/settings.hpp"

namespace tovek::http {

// The suites the listener allows, TLS 1.3 first, then the ECDHE AEAD suites of TLS 1.2. Nothing
// with CBC, RSA key exchange or SHA-1 MACs. The client's order decides among them: a client with
// AES hardware puts AES-GCM first and gets it, one without puts ChaCha20 first and gets that.
inline constexpr std::array<std::string_view, 9> TLS_CIPHER_SUITES = {
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
};

// The listener's TLS settings for `chain` and `key` with the nine suites and the client's order
// preferred. The PEM text is kept as given; nothing here parses it, so a bad certificate or key
// shows only when web::TlsContext::from_settings builds a server context from them.
web::TlsSettings tls_config_from_pem(std::string_view chain, std::string_view key);

// A certificate chain and its private key, both PEM text.
struct TlsMaterial {
  std::string cert_chain;
  std::string private_key;
};

// A new EC P-256 key and a certificate signed with it (ECDSA with SHA-256) whose one subject
// alternative name is `host`: an IP address entry when `host` is an IPv4 or IPv6 literal, a DNS
// name otherwise. The subject's common name is the host when it fits (64 bytes), the certificate
// is valid from a day ago for ten years, and it may not sign other certificates.
Expected<TlsMaterial, Error> make_self_signed(std::string_view host);

// Where the material comes from; tests put their own in place of the platform.
struct TlsSources {
  std::function<pelmar::JResult<std::optional<std::string>>(std::string_view)> ini_value;
  std::function<pelmar::JResult<std::optional<pelmar::KeyFileCerts>>(std::string_view)> key_file_certs;
  // The platform's get_ini_value and find_key_file_certs.
  static TlsSources platform();
};

// The material of the HTTPS listener for the host text `host`, the first source that applies:
//  1. TOVEK_WEB_HOST set: that host's key-file certificate in the certificate store, which must
//     exist (the configuration's cert and key are then not looked at);
//  2. `cert` and `key` both strings: each a path to an existing file, whose bytes are read, or
//     else the PEM text itself; a string `ca` loaded the same way follows the certificate after
//     one line feed;
//  3. otherwise a self-signed certificate for `host`, made anew at every call.
Expected<TlsMaterial, Error> load_tls_material(const config::ConfigStore& store, std::string_view host,
                                               const TlsSources& sources);

}  // namespace tovek::http
