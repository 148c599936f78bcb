#include "web/tls.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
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

// None without randomness: no ticket is ever sealed with a guessable key.
std::optional<TicketKeys::Key> fresh_key() {
  TicketKeys::Key k;
  if (RAND_bytes(k.name.data(), k.name.size()) != 1 || RAND_priv_bytes(k.aes.data(), k.aes.size()) != 1 ||
      RAND_priv_bytes(k.hmac.data(), k.hmac.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return k;
}

// The slot of each SSL_CTX that holds its ring (a heap std::shared_ptr<TicketKeys>).
void free_ticket_keys(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TicketKeys>*>(slot);
}
int ticket_keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_ticket_keys);
  return index;
}

const EVP_CIPHER* ticket_cipher() {
  // Fetched once: a fetch per handshake costs more than the sealing itself.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

// Points the ticket's cipher and MAC at `k`: 1 done, -1 failed.
int ticket_crypto(const TicketKeys::Key& k, const unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                  bool seal) {
  const EVP_CIPHER* cipher = ticket_cipher();
  if (!cipher) return -1;
  const int ok = seal ? EVP_EncryptInit_ex2(cctx, cipher, k.aes.data(), iv, nullptr)
                      : EVP_DecryptInit_ex2(cctx, cipher, k.aes.data(), iv, nullptr);
  if (ok != 1) return -1;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.hmac.data()), k.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(hctx, params) == 1 ? 1 : -1;
}

// OpenSSL's ticket callback. Sealing: 1 sealed, 0 no ticket this time, -1 failed. Opening: 1
// opened, 2 opened and to be renewed (sealed with the previous key, or any TLS 1.3 ticket), 0 an
// unknown key (the client gets a full handshake), -1 failed.
int ticket_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                    int seal) {
  auto* slot = static_cast<std::shared_ptr<TicketKeys>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticket_keys_index()));
  if (!slot || !*slot) return seal ? -1 : 0;
  TicketKeys& keys = **slot;
  if (seal) {
    std::optional<TicketKeys::Key> k = keys.sealing();
    if (!k) return 0;
    std::memcpy(name, k->name.data(), k->name.size());
    int r = RAND_bytes(iv, EVP_CIPHER_get_iv_length(ticket_cipher())) == 1 ? ticket_crypto(*k, iv, cctx, hctx, true) : -1;
    OPENSSL_cleanse(&*k, sizeof *k);
    return r;
  }
  auto found = keys.opening(name);
  if (!found) return 0;
  int r = ticket_crypto(found->first, iv, cctx, hctx, false);
  OPENSSL_cleanse(&found->first, sizeof found->first);
  // A TLS 1.3 client uses a ticket once, and OpenSSL sends a new one after a resumption only when
  // asked to renew: without it every second connection of a client would be a full handshake.
  const bool renew = found->second || SSL_version(ssl) >= TLS1_3_VERSION;
  return r < 0 ? r : (renew ? 2 : 1);
}

}  // namespace

TicketKeys::TicketKeys(Clock::duration period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)), current_(fresh_key()), rotated_(now_()) {}

TicketKeys::~TicketKeys() {
  if (current_) OPENSSL_cleanse(&*current_, sizeof *current_);
  if (previous_) OPENSSL_cleanse(&*previous_, sizeof *previous_);
}

const std::shared_ptr<TicketKeys>& TicketKeys::process() {
  static const auto ring = std::make_shared<TicketKeys>(kProcessPeriod);
  return ring;
}

void TicketKeys::rotate_if_due() {
  const Clock::time_point now = now_();
  if (current_ && now - rotated_ < period_) return;
  std::optional<Key> next = fresh_key();
  if (!next) return;  // the keys stay as they are until randomness comes back
  // After two periods or more without a ticket the current key is too old to open one either.
  previous_ = current_ && now - rotated_ < 2 * period_ ? current_ : std::nullopt;
  current_ = next;
  rotated_ = now;
}

std::optional<TicketKeys::Key> TicketKeys::sealing() {
  std::lock_guard lock(mutex_);
  rotate_if_due();
  return current_;
}

std::optional<std::pair<TicketKeys::Key, bool>> TicketKeys::opening(const unsigned char* name) {
  std::lock_guard lock(mutex_);
  rotate_if_due();
  auto named = [name](const std::optional<Key>& k) {
    return k && std::memcmp(name, k->name.data(), k->name.size()) == 0;
  };
  if (named(current_)) return std::pair{*current_, false};
  if (named(previous_)) return std::pair{*previous_, true};
  return std::nullopt;
}

void TlsContext::use_ticket_keys(std::shared_ptr<TicketKeys> keys) {
  SSL_CTX* raw = ctx_.get();
  auto* slot = static_cast<std::shared_ptr<TicketKeys>*>(SSL_CTX_get_ex_data(raw, ticket_keys_index()));
  if (slot) {
    *slot = std::move(keys);
  } else {
    SSL_CTX_set_ex_data(raw, ticket_keys_index(), new std::shared_ptr<TicketKeys>(std::move(keys)));
  }
  SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, ticket_callback);
}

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
  // The chain sent is the one configured: OpenSSL would otherwise build it again in every handshake
  // from the context's certificate store, which is empty, and send the same certificates.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);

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
  // Resumption: tickets sealed with the process's ring, and OpenSSL's own cache of sessions for
  // clients that resume by session id, both for one session lifetime.
  SSL_CTX_set_timeout(raw, static_cast<long>(TicketKeys::kProcessPeriod.count()));
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  ctx.use_ticket_keys(TicketKeys::process());
  return ctx;
}

}  // namespace tovek::web
