// The self-signed certificate read back with OpenSSL, server contexts from PEM, and real handshakes
// over a socket pair: what the listener accepts and what it refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/tls.hpp"
#include "pelmar/platform_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/tls.hpp"

namespace tovek::http {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr read_cert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// The listener's settings made into the server context the listeners serve with.
Expected<web::TlsContext, Error> server_context(const web::TlsSettings& config) {
  return web::TlsContext::from_settings(config);
}

TlsMaterial self_signed(std::string_view host) {
  auto m = make_self_signed(host);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : TlsMaterial{};
}

TEST(SelfSigned, P256KeyEcdsaSha256AndTheHostAsItsOneAltName) {
  const std::string long_name = std::string(70, 'a') + ".example";
  struct Case {
    std::string host;
    int type;            // GEN_DNS or GEN_IPADD
    std::string value;   // the DNS name, or the address bytes
    bool has_cn;
  } cases[] = {
      {"web1", GEN_DNS, "web1", true},
      {"Web1.Example.COM", GEN_DNS, "Web1.Example.COM", true},
      {"127.0.0.1", GEN_IPADD, std::string("\x7f\x00\x00\x01", 4), true},
      {"::1", GEN_IPADD, std::string(15, '\0') + "\x01", true},
      {"0.0.0.0", GEN_IPADD, std::string(4, '\0'), true},
      // A host text that could read as a list of names in a configuration string stays one name.
      {"a.example,DNS:b.example", GEN_DNS, "a.example,DNS:b.example", true},
      {long_name, GEN_DNS, long_name, false},  // too long for a common name
  };
  for (const auto& c : cases) {
    const TlsMaterial m = self_signed(c.host);
    X509Ptr cert = read_cert(m.cert_chain);
    ASSERT_TRUE(cert) << c.host;

    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC")) << c.host;
    char group[64] = {};
    size_t len = 0;
    ASSERT_TRUE(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &len));
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "signed with its own key";

    int crit = -1;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr));
    ASSERT_TRUE(names) << c.host;
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1) << c.host;
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
    EXPECT_EQ(n->type, c.type) << c.host;
    const ASN1_STRING* s = c.type == GEN_DNS ? n->d.dNSName : n->d.iPAddress;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s))),
              c.value)
        << c.host;
    GENERAL_NAMES_free(names);
    EXPECT_EQ(crit, c.has_cn ? 0 : 1) << "an alternative name alone must be critical: " << c.host;
    const int cn_index = X509_NAME_get_index_by_NID(X509_get_subject_name(cert.get()), NID_commonName, -1);
    EXPECT_EQ(cn_index >= 0, c.has_cn) << c.host;

    EXPECT_EQ(X509_check_ca(cert.get()), 0) << "may not sign other certificates";
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
    EXPECT_TRUE(server_context(tls_config_from_pem(m.cert_chain, m.private_key))) << c.host;
  }
  // A new key every time.
  EXPECT_NE(self_signed("web1").private_key, self_signed("web1").private_key);
}

TEST(TlsConfig, FromPemKeepsTheTextAndNamesTheNineSuitesInOrder) {
  const web::TlsSettings c = tls_config_from_pem("chain", "key");
  EXPECT_EQ(c.chain_pem, "chain");
  EXPECT_EQ(c.key_pem, "key");
  EXPECT_EQ(c.suites, (std::vector<std::string>{
                           "TLS_CHACHA20_POLY1305_SHA256",
                           "TLS_AES_256_GCM_SHA384",
                           "TLS_AES_128_GCM_SHA256",
                           "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                           "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                           "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                           "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                           "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                           "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                       }));
  EXPECT_FALSE(c.prefer_server_order);
}

TEST(TlsConfig, ContextErrorsNameWhatIsWrong) {
  const TlsMaterial a = self_signed("a.example");
  const TlsMaterial b = self_signed("b.example");
  // An encrypted key fails instead of asking for a passphrase on the terminal.
  std::string encrypted;
  {
    BIO* in = BIO_new_mem_buf(a.private_key.data(), static_cast<int>(a.private_key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                       const_cast<char*>("pass")),
              1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    encrypted.assign(data, static_cast<size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  std::string damaged_chain = a.cert_chain + b.cert_chain;
  damaged_chain.replace(damaged_chain.rfind("-----END") - 10, 4, "!!!!");
  struct Case {
    std::string name;
    web::TlsSettings config;
    std::string error_start;
  } cases[] = {
      {"no certificate", tls_config_from_pem("not pem", a.private_key), "no certificate in the PEM chain"},
      {"no key", tls_config_from_pem(a.cert_chain, "not pem"), "no private key in the PEM key"},
      {"key of another certificate", tls_config_from_pem(a.cert_chain, b.private_key),
       "the private key does not match the certificate"},
      {"encrypted key", tls_config_from_pem(a.cert_chain, encrypted), "no private key in the PEM key"},
      {"damaged chain certificate", tls_config_from_pem(damaged_chain, a.private_key),
       "a chain certificate cannot be read"},
      {"unknown suite", web::TlsSettings{a.cert_chain, a.private_key, {"TLS_NO_SUCH_SUITE"}, true},
       "unknown cipher suite: TLS_NO_SUCH_SUITE"},
  };
  for (const auto& c : cases) {
    auto ctx = server_context(c.config);
    ASSERT_FALSE(ctx) << c.name;
    EXPECT_EQ(ctx.error().message().rfind(c.error_start, 0), 0u) << c.name << ": " << ctx.error().message();
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "no reason left behind for the next caller";
}

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// One handshake over a socket pair: the server side with the context under test in a thread of
// its own, the client in this thread, offering `resume` when given. Each side shuts its socket
// down when it fails, so that the other never waits for an answer that cannot come. After a
// handshake the server sends one byte, which the client reads (TLS 1.3 tickets come before it),
// and both close with close_notify.
struct Handshake {
  bool server_ok = false, client_ok = false;
  int server_reason = 0;  // OpenSSL's reason on the server side when it failed
  std::string cipher;
  std::string version;
  int peer_chain_length = 0;
  bool reused = false;  // the session offered was resumed
  SessionPtr session;   // the client's session afterwards, with its newest ticket
};

Handshake handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, SSL_SESSION* resume = nullptr) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Handshake h;
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fds[0]);
    h.server_ok = SSL_accept(ssl) == 1;
    if (h.server_ok) {
      EXPECT_EQ(SSL_write(ssl, "x", 1), 1);
      SSL_shutdown(ssl);
    } else {
      h.server_reason = ERR_GET_REASON(ERR_peek_error());
      ERR_clear_error();
      shutdown(fds[0], SHUT_RDWR);
    }
    SSL_free(ssl);
  });
  SSL* ssl = SSL_new(client_ctx);
  SSL_set_fd(ssl, fds[1]);
  if (resume) SSL_set_session(ssl, resume);
  h.client_ok = SSL_connect(ssl) == 1;
  if (h.client_ok) {
    h.cipher = SSL_get_cipher_name(ssl);
    h.version = SSL_get_version(ssl);
    h.peer_chain_length = sk_X509_num(SSL_get_peer_cert_chain(ssl));
    char byte = 0;
    EXPECT_EQ(SSL_read(ssl, &byte, 1), 1);
    h.reused = SSL_session_reused(ssl) == 1;
    h.session.reset(SSL_get1_session(ssl));
    // With close_notify: OpenSSL marks the session of a connection ended without it unresumable.
    SSL_shutdown(ssl);
  } else {
    ERR_clear_error();
    shutdown(fds[1], SHUT_RDWR);
  }
  SSL_free(ssl);
  server.join();
  close(fds[0]);
  close(fds[1]);
  return h;
}

struct Client {
  int min_version, max_version;
  const char* tls12_ciphers;  // nullptr: OpenSSL's default
  const char* tls13_suites;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ClientCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

ClientCtx client_ctx(const Client& c) {
  ClientCtx ctx(SSL_CTX_new(TLS_client_method()));
  // Security level 0 so that the client can still offer what the server must refuse.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), c.min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), c.max_version);
  if (c.tls12_ciphers) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), c.tls12_ciphers), 1) << c.tls12_ciphers;
  }
  if (c.tls13_suites) {
    EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx.get(), c.tls13_suites), 1) << c.tls13_suites;
  }
  return ctx;
}

web::TlsContext checked_server_context(const web::TlsSettings& config) {
  auto ctx = server_context(config);
  EXPECT_TRUE(ctx) << ctx.error().message();
  return ctx ? *ctx : web::TlsContext();
}

TEST(TlsHandshake, AeadSuitesOnlyTls12AtLeastClientOrderFirst) {
  const TlsMaterial m = self_signed("127.0.0.1");
  const web::TlsContext server = checked_server_context(tls_config_from_pem(m.cert_chain, m.private_key));
  ASSERT_TRUE(server);

  struct Case {
    const char* name;
    Client client;
    bool ok;
    const char* cipher;  // negotiated, when ok
    int server_reason;   // when refused
  } cases[] = {
      // OpenSSL's own client order puts AES-256-GCM first.
      {"TLS 1.3 default", {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, nullptr}, true, "TLS_AES_256_GCM_SHA384", 0},
      {"TLS 1.3, AES-GCM first",
       {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"},
       true, "TLS_AES_128_GCM_SHA256", 0},
      {"TLS 1.3, ChaCha20 first",
       {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
       true, "TLS_CHACHA20_POLY1305_SHA256", 0},
      {"TLS 1.3 suite not listed", {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_AES_128_CCM_SHA256"}, false, "",
       SSL_R_NO_SHARED_CIPHER},
      {"TLS 1.2 AEAD", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr}, true,
       "ECDHE-ECDSA-AES128-GCM-SHA256", 0},
      {"TLS 1.2, AES-GCM first",
       {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", nullptr},
       true, "ECDHE-ECDSA-AES128-GCM-SHA256", 0},
      {"TLS 1.2, ChaCha20 first",
       {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", nullptr},
       true, "ECDHE-ECDSA-CHACHA20-POLY1305", 0},
      {"TLS 1.2 CBC", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", nullptr},
       false, "", SSL_R_NO_SHARED_CIPHER},
      {"TLS 1.2 without forward secrecy", {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256", nullptr}, false,
       "", SSL_R_NO_SHARED_CIPHER},
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", nullptr}, false, "",
       SSL_R_UNSUPPORTED_PROTOCOL},
      {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0", nullptr}, false, "",
       SSL_R_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    auto client = client_ctx(c.client);
    const Handshake h = handshake(server.native(), client.get());
    EXPECT_EQ(h.server_ok, c.ok) << c.name;
    EXPECT_EQ(h.client_ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(h.cipher, c.cipher) << c.name;
    } else {
      EXPECT_EQ(h.server_reason, c.server_reason) << c.name;
    }
  }
}

// The chain configured is the chain sent, no more: a certificate alone goes out alone.
TEST(TlsHandshake, TheWholeChainIsSent) {
  const TlsMaterial leaf = self_signed("web1");
  const TlsMaterial ca = self_signed("ca.example");
  const std::pair<std::string, int> chains[] = {{leaf.cert_chain + "\n" + ca.cert_chain, 2}, {leaf.cert_chain, 1}};
  for (const auto& [chain, length] : chains) {
    const web::TlsContext server = checked_server_context(tls_config_from_pem(chain, leaf.private_key));
    ASSERT_TRUE(server);
    auto client = client_ctx({TLS1_2_VERSION, TLS1_3_VERSION, nullptr, nullptr});
    const Handshake h = handshake(server.native(), client.get());
    ASSERT_TRUE(h.client_ok);
    EXPECT_EQ(h.version, "TLSv1.3");
    EXPECT_EQ(h.peer_chain_length, length);
  }
}

std::string ticket_of(const SSL_SESSION* s) {
  const unsigned char* t = nullptr;
  size_t n = 0;
  SSL_SESSION_get0_ticket(s, &t, &n);
  return std::string(reinterpret_cast<const char*>(t), n);
}

// A client resumes on another context of the process (a new certificate read from the store, the
// same host): the contexts share the keys that seal the tickets.
TEST(TlsResumption, TicketsOpenOnEveryContextOfTheProcess) {
  const TlsMaterial m = self_signed("127.0.0.1");
  const web::TlsSettings config = tls_config_from_pem(m.cert_chain, m.private_key);
  const web::TlsContext first = checked_server_context(config);
  const web::TlsContext second = checked_server_context(config);
  ASSERT_TRUE(first && second);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto client = client_ctx({version, version, nullptr, nullptr});
    Handshake full = handshake(first.native(), client.get());
    ASSERT_TRUE(full.client_ok && full.session) << version;
    EXPECT_FALSE(full.reused);
    ASSERT_FALSE(ticket_of(full.session.get()).empty()) << version;
    const Handshake again = handshake(second.native(), client.get(), full.session.get());
    EXPECT_TRUE(again.reused) << version;
    ASSERT_TRUE(again.session);
    // The session a resumption hands back resumes in turn.
    EXPECT_TRUE(handshake(first.native(), client.get(), again.session.get()).reused) << version;
  }
}

// Rotation: a ticket of the key before the current one still opens, and comes back sealed anew
// (TLS 1.2 shows it: a server sends a ticket on resumption only to renew it); one rotation later
// it no longer opens, while the renewed one does.
TEST(TlsResumption, RotatedKeysOpenForOnePeriodMoreAndRenewTheTicket) {
  const TlsMaterial m = self_signed("127.0.0.1");
  web::TlsContext server = checked_server_context(tls_config_from_pem(m.cert_chain, m.private_key));
  ASSERT_TRUE(server);
  // No session cache: a resumption here comes from the ticket alone.
  SSL_CTX_set_session_cache_mode(server.native(), SSL_SESS_CACHE_OFF);
  auto now = web::TicketKeys::Clock::now();
  constexpr auto kPeriod = std::chrono::hours(1);
  server.use_ticket_keys(std::make_shared<web::TicketKeys>(kPeriod, [&now] { return now; }));
  auto client = client_ctx({TLS1_2_VERSION, TLS1_2_VERSION, nullptr, nullptr});

  const Handshake full = handshake(server.native(), client.get());
  ASSERT_TRUE(full.session);
  const std::string sealed = ticket_of(full.session.get());

  const Handshake same_period = handshake(server.native(), client.get(), full.session.get());
  EXPECT_TRUE(same_period.reused);
  EXPECT_EQ(ticket_of(same_period.session.get()), sealed) << "no renewal under the current key";

  now += kPeriod;
  const Handshake next_period = handshake(server.native(), client.get(), full.session.get());
  EXPECT_TRUE(next_period.reused);
  ASSERT_TRUE(next_period.session);
  const std::string renewed = ticket_of(next_period.session.get());
  EXPECT_NE(renewed, sealed);

  now += kPeriod;
  EXPECT_FALSE(handshake(server.native(), client.get(), full.session.get()).reused);
  const Handshake third_period = handshake(server.native(), client.get(), next_period.session.get());
  EXPECT_TRUE(third_period.reused);
  ASSERT_TRUE(third_period.session);

  now += 2 * kPeriod;  // two periods without a ticket: no key of before is left
  EXPECT_FALSE(handshake(server.native(), client.get(), third_period.session.get()).reused);
}

// The material the certificate store hands back for a host serves as it is: the chain as the store
// joins it and the key as the platform exports it.
class CertStoreTls : public test::PlatformTest {};

TEST_F(CertStoreTls, KeyFileMaterialMakesAWorkingContext) {
  const auto dir = test::platform_data_dir();
  const TlsMaterial leaf = self_signed("wc-tls.example");
  const TlsMaterial ca = self_signed("wc-ca.example");
  test::TempDir files;
  const auto chain = files.write("chain.pem", leaf.cert_chain + ca.cert_chain);
  const auto key = files.write("key.pem", leaf.private_key);
  admin({"keyfile", "add", "--host", "wc-tls.example", "--servers", "CN=Server1/O=Example", "--chain",
         chain.string(), "--key", key.string()});

  auto found = TlsSources::platform().key_file_certs("wc-tls.example");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  const web::TlsSettings config = tls_config_from_pem((*found)->chain, (*found)->key);
  const web::TlsContext server = checked_server_context(config);
  ASSERT_TRUE(server);
  auto client = client_ctx({TLS1_2_VERSION, TLS1_3_VERSION, nullptr, nullptr});
  const Handshake h = handshake(server.native(), client.get());
  ASSERT_TRUE(h.client_ok);
  EXPECT_EQ(h.peer_chain_length, 2);
}

}  // namespace
}  // namespace tovek::http
