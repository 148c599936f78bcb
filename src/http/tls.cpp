#include "http/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "log/log.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http";

// One owner for each OpenSSL object made here.
struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The reasons OpenSSL queued on this thread, oldest first, behind `what`; the queue is left empty
// so that a later call does not report an old reason as its own.
Error openssl_error(std::string_view what) {
  std::string text(what);
  const char* sep = ": ";
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += sep;
    text += buf;
    sep = "; ";
  }
  return Error(std::move(text));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The 4 or 16 address bytes of an IP literal, none for anything else (names are not resolved).
std::optional<std::string> ip_literal_bytes(std::string_view host) {
  const std::string text(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  return std::nullopt;
}

// The subject alternative names holding `host` alone. Built as a structure, never from a
// configuration string, so that no host text can add a second name.
Owned<GENERAL_NAMES> alt_names_of(std::string_view host) {
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  Owned<GENERAL_NAME> name(GENERAL_NAME_new());
  if (!names || !name) return nullptr;
  const auto ip = ip_literal_bytes(host);
  const std::string_view bytes = ip ? std::string_view(*ip) : host;
  // An IP address entry is an OCTET STRING of the address bytes, a DNS name an IA5String.
  ASN1_STRING* text = ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!text) return nullptr;
  if (!ASN1_STRING_set(text, bytes.data(), static_cast<int>(bytes.size()))) {
    ASN1_STRING_free(text);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name.get(), ip ? GEN_IPADD : GEN_DNS, text);
  if (!sk_GENERAL_NAME_push(names.get(), name.get())) return nullptr;
  name.release();
  return names;
}

bool add_conf_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1);
}

// A positive random serial of up to 127 bits.
bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The whole file at `path` as bytes.
Expected<std::string, Error> read_file(const std::string& path) {
  auto fail = [&](int err) {
    return make_unexpected(Error(fmt::format("Could not read {}: {}", path, std::strerror(err))));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A configured cert, key or ca: the file it names when it names an existing file-system entry,
// else its own text. A text holding a NUL names no file (the system would see only its start).
Expected<std::string, Error> path_or_pem(const std::string& value) {
  std::error_code ec;
  if (value.find('\0') == std::string::npos && !value.empty() &&
      std::filesystem::exists(std::filesystem::path(value), ec) && !ec)
    return read_file(value);
  return value;
}

}  // namespace

web::TlsSettings tls_config_from_pem(std::string_view chain, std::string_view key) {
  web::TlsSettings config;
  config.chain_pem.assign(chain);
  config.key_pem.assign(key);
  config.suites.assign(TLS_CIPHER_SUITES.begin(), TLS_CIPHER_SUITES.end());
  config.prefer_server_order = false;
  return config;
}

Expected<TlsMaterial, Error> make_self_signed(std::string_view host) {
  ERR_clear_error();
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return make_unexpected(openssl_error("Could not generate an EC P-256 key"));
  Owned<X509> cert(X509_new());
  if (!cert) return make_unexpected(openssl_error("Could not create a certificate"));
  auto fail = [] { return make_unexpected(openssl_error("Could not make the self-signed certificate")); };
  if (!X509_set_version(cert.get(), X509_VERSION_3) || !set_random_serial(cert.get())) return fail();
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr))
    return fail();

  // CN holds at most 64 characters; a longer host is named by the alternative name alone, which
  // then has to be critical.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  bool has_cn = false;
  if (!host.empty() && host.size() <= 64) {
    has_cn = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(host.data()),
                                        static_cast<int>(host.size()), -1, 0) == 1;
    if (!has_cn) ERR_clear_error();
  }
  if (!X509_set_issuer_name(cert.get(), subject) || !X509_set_pubkey(cert.get(), key.get())) return fail();

  auto names = alt_names_of(host);
  if (!names || X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), has_cn ? 0 : 1,
                                  X509V3_ADD_DEFAULT) != 1)
    return fail();
  if (!add_conf_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_conf_extension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_conf_extension(cert.get(), NID_ext_key_usage, "serverAuth"))
    return fail();
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail();

  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return make_unexpected(openssl_error("Could not write the self-signed certificate"));
  TlsMaterial out{bio_text(cert_bio.get()), bio_text(key_bio.get())};
  return out;
}

TlsSources TlsSources::platform() {
  return TlsSources{
      [](std::string_view name) { return pelmar::get_ini_value(name); },
      [](std::string_view host) { return pelmar::find_key_file_certs(host); },
  };
}

Expected<TlsMaterial, Error> load_tls_material(const config::ConfigStore& store, std::string_view host,
                                               const TlsSources& sources) {
  // 1. The platform's certificate store. An empty setting names no host.
  auto web_host = sources.ini_value("TOVEK_WEB_HOST");
  if (!web_host) return make_unexpected(web_host.error().boxed());
  if (*web_host && !(*web_host)->empty()) {
    const std::string& name = **web_host;
    TLOG_INFO(LOG_TARGET, "Using Pelmar server's SSL certificates for host: {}", name);
    auto certs = sources.key_file_certs(name);
    if (!certs) return make_unexpected(certs.error().boxed());
    if (!*certs) return make_unexpected(config::ConfigError{config::ConfigError::Kind::CertsNotFound, name}.boxed());
    return TlsMaterial{std::move((*certs)->chain), std::move((*certs)->key)};
  }

  // 2. The configuration's cert and key, with an optional ca after the certificate.
  auto cert = config::config_get(store, "cert");
  if (!cert) return make_unexpected(cert.error().boxed());
  auto key = config::config_get(store, "key");
  if (!key) return make_unexpected(key.error().boxed());
  const std::string* cert_text = (*cert)->as_string();
  const std::string* key_text = (*key)->as_string();
  if (cert_text && key_text) {
    TLOG_INFO(LOG_TARGET, "Using config-provided SSL certificates for host: {}", host);
    auto cert_bytes = path_or_pem(*cert_text);
    if (!cert_bytes) return make_unexpected(std::move(cert_bytes.error()));
    auto key_bytes = path_or_pem(*key_text);
    if (!key_bytes) return make_unexpected(std::move(key_bytes.error()));
    auto ca = config::config_get(store, "ca");
    if (!ca) return make_unexpected(ca.error().boxed());
    if (const std::string* ca_text = (*ca)->as_string()) {
      auto ca_bytes = path_or_pem(*ca_text);
      if (!ca_bytes) return make_unexpected(std::move(ca_bytes.error()));
      *cert_bytes += '\n';
      *cert_bytes += *ca_bytes;
    }
    return TlsMaterial{std::move(*cert_bytes), std::move(*key_bytes)};
  }

  // 3. A certificate of our own, for this run only.
  TLOG_WARN(LOG_TARGET, "Generating self-signed certificate for host: {}", host);
  return make_self_signed(host);
}

}  // namespace tovek::http
