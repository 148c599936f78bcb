#include "web/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>

namespace tovek::web {

namespace {

std::string openssl_error(std::string_view what) {
  std::string out(what);
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Standard suite name -> OpenSSL name, of every TLS 1.2 suite this OpenSSL knows.
const std::map<std::string, std::string, std::less<>>& tls12_names() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> m;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return m;
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    SSL* ssl = SSL_new(ctx);
    if (ssl) {
      STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
      for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        const char* std_name = SSL_CIPHER_standard_name(c);
        if (std_name) m.emplace(std_name, SSL_CIPHER_get_name(c));
      }
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return m;
  }();
  return table;
}

bool is_tls13_name(std::string_view n) {
  return n == "TLS_AES_128_GCM_SHA256" || n == "TLS_AES_256_GCM_SHA384" || n == "TLS_CHACHA20_POLY1305_SHA256" ||
         n == "TLS_AES_128_CCM_SHA256" || n == "TLS_AES_128_CCM_8_SHA256";
}

// Prefer "http/1.1" when the client offers it; otherwise go on without ALPN (never h2).
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Never ask for a passphrase: an encrypted key fails to load instead of prompting on a terminal,
// where a server task would wait for an answer that never comes.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

Expected<OpenSslSuites, Error> openssl_suites(const std::vector<std::string>& names) {
  OpenSslSuites out;
  for (const auto& n : names) {
    if (is_tls13_name(n)) {
      if (!out.tls13.empty()) out.tls13 += ':';
      out.tls13 += n;
      continue;
    }
    const auto& table = tls12_names();
    auto it = table.find(n);
    if (it == table.end()) return make_unexpected(Error("unknown cipher suite: " + n));
    if (!out.tls12.empty()) out.tls12 += ':';
    out.tls12 += it->second;
  }
  return out;
}

TlsContext TlsContext::adopt(ssl_ctx_st* ctx) {
  TlsContext t;
  t.ctx_ = std::shared_ptr<ssl_ctx_st>(ctx, [](ssl_ctx_st* c) { SSL_CTX_free(c); });
  return t;
}

Expected<TlsContext, Error> TlsContext::from_pem(std::string_view chain_pem, std::string_view key_pem,
                                                 const std::vector<std::string>& suites, bool prefer_server_order) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return make_unexpected(Error(openssl_error("cannot create a TLS context")));
  TlsContext ctx = adopt(raw);

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  long opts = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (prefer_server_order) opts |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(raw, opts);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);

  if (!suites.empty()) {
    auto names = openssl_suites(suites);
    if (!names) return make_unexpected(names.error());
    if (SSL_CTX_set_ciphersuites(raw, names->tls13.c_str()) != 1)
      return make_unexpected(Error(openssl_error("cannot set the TLS 1.3 cipher suites")));
    if (names->tls12.empty()) {
      SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
    } else if (SSL_CTX_set_cipher_list(raw, names->tls12.c_str()) != 1) {
      return make_unexpected(Error(openssl_error("cannot set the TLS 1.2 cipher suites")));
    }
    if (names->tls13.empty()) SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
  }

  std::unique_ptr<BIO, BioFree> chain(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!chain) return make_unexpected(Error(openssl_error("out of memory")));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(chain.get(), nullptr, no_passphrase, nullptr));
  if (!leaf) return make_unexpected(Error(openssl_error("no certificate in the PEM chain")));
  if (SSL_CTX_use_certificate(raw, leaf.get()) != 1)
    return make_unexpected(Error(openssl_error("the certificate cannot be used")));
  for (;;) {
    std::unique_ptr<X509, X509Free> extra(PEM_read_bio_X509(chain.get(), nullptr, no_passphrase, nullptr));
    if (!extra) break;
    if (SSL_CTX_add1_chain_cert(raw, extra.get()) != 1)
      return make_unexpected(Error(openssl_error("a chain certificate cannot be used")));
  }
  // The loop ends at the end of the text, which OpenSSL records as "no start line"; any other
  // reason is a damaged certificate, which must not be dropped from the chain unnoticed.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE)
    return make_unexpected(Error(openssl_error("a chain certificate cannot be read")));
  ERR_clear_error();

  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!kb) return make_unexpected(Error(openssl_error("out of memory")));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, no_passphrase, nullptr));
  if (!key) return make_unexpected(Error(openssl_error("no private key in the PEM key")));
  // OpenSSL compares the key with the certificate here already.
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    return make_unexpected(Error(openssl_error(mismatch ? "the private key does not match the certificate"
                                                        : "the private key cannot be used")));
  }
  if (SSL_CTX_check_private_key(raw) != 1)
    return make_unexpected(Error(openssl_error("the private key does not match the certificate")));

  SSL_CTX_set_alpn_select_cb(raw, select_alpn, nullptr);
  static const unsigned char kSessionContext[] = "tovek-web";
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

}  // namespace tovek::web
