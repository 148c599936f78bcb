#include "http/settings.hpp"

#include "http/ports.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <openssl/rand.h>

#include "log/log.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http";

using config::ConfigStore;
using config::Value;

// The value at `path`, or nothing when it cannot be read: most settings fall back on their
// default then, so a read error and an absent value are the same to them.
const Value* read_or_null(const ConfigStore& store, std::string_view path) {
  auto v = config::config_get(store, path);
  return v ? *v : nullptr;
}

// The configured key text: the first of session:keys when that is a string, else session:secret.
std::optional<std::string> configured_key_text(const ConfigStore& store) {
  if (const Value* keys = read_or_null(store, "session:keys"))
    if (const auto* seq = keys->as_sequence(); seq && !seq->empty())
      if (const std::string* first = seq->front().as_string()) return *first;
  if (const Value* secret = read_or_null(store, "session:secret"))
    if (const std::string* text = secret->as_string()) return *text;
  return std::nullopt;
}

// The key text's UTF-8 bytes cut or zero-padded to 64, else 64 random bytes.
Expected<std::array<uint8_t, 64>, Error> secret_key(const ConfigStore& store,
                                                   const ServerConfigSources& sources) {
  std::array<uint8_t, 64> key{};
  if (auto text = configured_key_text(store)) {
    std::copy_n(text->begin(), std::min(text->size(), key.size()), key.begin());
    return key;
  }
  TLOG_TRACE(LOG_TARGET, "Attempting to generate a random secret...");
  if (!sources.random || !sources.random(key)) return make_unexpected(Error("Unable to generate random key"));
  TLOG_TRACE(LOG_TARGET, "Random secret generated.");
  return key;
}

}  // namespace

void warn_short_cookie_key(const ConfigStore& store) {
  auto text = configured_key_text(store);
  if (text && text->size() < 32)
    TLOG_WARN(LOG_TARGET,
              "The configured session key is {} bytes long; use at least 32 random bytes, as a short key is easy to "
              "guess.",
              text->size());
}

namespace {

// `host` as an IPv6 literal, else an IPv4 literal, else the IPv4 unspecified address. A host name
// is never resolved: binding must not depend on what a name service answers at start-up.
void set_address(const ConfigStore& store, web::Settings& out) {
  const std::string text = configured_host(store);
  unsigned char buf[16];
  char canonical[INET6_ADDRSTRLEN];
  if (text.find('\0') == std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, canonical, sizeof canonical)) {
      out.address = canonical;
      return;
    }
    if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, canonical, sizeof canonical)) {
      out.address = canonical;
      return;
    }
  }
  out.address = std::string(DEFAULT_HOST);
}

bool is_true(const ConfigStore& store, std::string_view key) {
  const Value* v = read_or_null(store, key);
  const bool* b = v ? v->as_bool() : nullptr;
  return b && *b;
}

}  // namespace

ServerConfigSources ServerConfigSources::platform() {
  return ServerConfigSources{
      TlsSources::platform(),
      [](std::span<uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; },
  };
}

Expected<web::Settings, Error> build_server_config(const ConfigStore& store, bool tls,
                                                   const ServerConfigSources& sources) {
  web::Settings out;
  auto key = secret_key(store, sources);
  if (!key) return make_unexpected(std::move(key.error()));
  out.secret_key = *key;
  out.colors = is_true(store, "DEBUG_COLOR");
  set_address(store, out);

  if (tls) {
    // Unlike the address, the certificate needs the host as written: it names it.
    auto host = configured_host_text(store);
    if (!host) return make_unexpected(host.error().boxed());
    auto material = load_tls_material(store, *host, sources.tls);
    if (!material) return make_unexpected(std::move(material.error()));
    out.tls = tls_config_from_pem(material->cert_chain, material->private_key);
    out.port = https_port(store);
    return out;
  }

  if (is_true(store, "trustProxy")) out.proxy_proto_header = "x-forwarded-proto";
  out.port = http_port(store);
  return out;
}

Expected<web::Settings, Error> build_server_config(bool tls) {
  return build_server_config(config::config(), tls, ServerConfigSources::platform());
}

}  // namespace tovek::http
