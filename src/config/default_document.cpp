#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/yaml_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovek::config {
namespace {

// The built-in document, in two halves around the value of tovekFiles. Values that must read as
// strings are quoted; the access_log entries have no values so that they are null and the logging
// code applies its own defaults.
constexpr std::string_view kBeforeTovekFiles = R"yaml(ca:
cert:
key:
host: "0.0.0.0"
port: 9443
httpPort: 9080
trustProxy: false
tovekFiles: )yaml";

constexpr std::string_view kAfterTovekFiles = R"yaml(
httpHeaders:
  strict-transport-security: "max-age=7776000; includeSubDomains"
  x-content-type-options: "nosniff"
  referrer-policy: "strict-origin-when-cross-origin"
  x-frame-options: "DENY"
  x-xss-protection: "1; mode=block"
  permissions-policy: "accelerometer=(), ambient-light-sensor=(), autoplay=(), battery=(), camera=(), cross-origin-isolated=(self), display-capture=(), document-domain=(), encrypted-media=(), execution-while-not-rendered=(), execution-while-out-of-viewport=(), fullscreen=(), geolocation=(self), gyroscope=(), hid=(), idle-detection=(), magnetometer=(), microphone=(), midi=(), navigation-override=(), payment=(), picture-in-picture=(), publickey-credentials-get=(), screen-wake-lock=(), serial=(), sync-xhr=(), usb=(), web-share=()"
  content-security-policy: "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; font-src 'self' data:; frame-src 'self'"
servers:
users:
defaultMailServers: []
force_default_mail_servers: false
ltpa:
  cookieName: "LtpaToken2"
session:
  keys: []
  sameSite: "none"
  secret:
  secure: true
tlsPoll: 3600000
access_log:
  filter:
  max_files:
  dir:
  enabled:
allow_hosts: []
session_cache_size: 10000
cache:
  person_lookup:
    size: 1000
    lifespan: 129600
  oidc:
    size: 10000
    lifespan: 600
  server_lookup:
    size: 100
  ltpa_lookup:
    size: 20
  ini:
    size: 20
  idpcat:
    size: 20
delay_jrpc_in_ms: 0
# There is no oidc section by default, so OIDC login is off. To turn it on, add one like this:
# oidc:
#   issuer: "https://login.example.com/realms/tovek"
#   issuer_metadata_overrides:
#     end_session_endpoint: "https://login.example.com/realms/tovek/logout"
#   client:
#     client_id: "tovek"
#     client_secret: "change-me"
#     redirect_uris:
#       - "https://tovek.example.com/login/callback"
#   federated_login:
#     vault_scope: "vault"
#     vault_aud: "vault-audience"
#   backchannel_logout:
#     enabled: false
)yaml";


// Whether "tovekFiles: <text>" reads back as the one entry tovekFiles with exactly `text` as a
// string. The next line of the document starts a new key at column 0, so this line alone decides.
bool reads_back_plain(std::string_view text) {
  auto docs = detail::parse_yaml_documents(fmt::format("tovekFiles: {}\n", text));
  if (!docs || docs->size() != 1) return false;
  const Value::Mapping* entries = (*docs)[0].as_mapping();
  if (entries == nullptr || entries->size() != 1) return false;
  const Value* value = (*docs)[0].find("tovekFiles");
  return value != nullptr && value->as_string() != nullptr && *value->as_string() == text;
}

}  // namespace

std::string default_config_text(std::string_view tovek_files) {
  // The directory goes in as a plain scalar, so that the text shows it as an administrator would
  // write it. A directory whose plain form would read differently (" #" starts a comment, ": " a
  // mapping, a leading quote or "&" something else) goes in quoted instead: the program's location
  // must neither change the value nor keep the server from starting.
  std::string text(kBeforeTovekFiles);
  text += reads_back_plain(tovek_files) ? std::string(tovek_files) : text::quoted(tovek_files);
  text += kAfterTovekFiles;
  return text;
}

Expected<std::string, Error> program_tovek_files() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return make_unexpected(Error("Could not find the path of the running program: " + ec.message()));
  return utf8::lossy((exe.parent_path() / "tovek-files").native());
}

}  // namespace tovek::config
