// The web-server settings built from a configuration text, with the platform's setting, the
// certificate store and the random source replaced by stand-ins of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "http/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovek::http {
namespace {

using config::test::store_of;

// A certificate and key that are only compared as text: nothing in the settings parses PEM.
constexpr std::string_view kCertPem = "-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----\n";
constexpr std::string_view kKeyPem = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";

struct SourceFakes {
  std::optional<std::string> web_host;
  bool ini_fails = false;
  std::optional<pelmar::KeyFileCerts> store_certs;
  bool store_fails = false;
  bool random_fails = false;
  std::vector<std::string> searched;  // hosts the certificate store was asked for

  ServerConfigSources sources() {
    ServerConfigSources s;
    s.tls.ini_value = [this](std::string_view name) -> pelmar::JResult<std::optional<std::string>> {
      EXPECT_EQ(name, "TOVEK_WEB_HOST");
      if (ini_fails) return make_unexpected(pelmar::JurixError{1, 1, "ini broke"});
      return web_host;
    };
    s.tls.key_file_certs = [this](std::string_view host) -> pelmar::JResult<std::optional<pelmar::KeyFileCerts>> {
      searched.emplace_back(host);
      if (store_fails) return make_unexpected(pelmar::JurixError{2, 2, "store broke"});
      return store_certs;
    };
    s.random = [this](std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
      return !random_fails;
    };
    return s;
  }
};

Expected<web::Settings, Error> build(const std::string& yaml, bool tls, SourceFakes& fakes) {
  return build_server_config(store_of(yaml), tls, fakes.sources());
}

std::array<uint8_t, 64> key_of(std::string_view bytes) {
  std::array<uint8_t, 64> k{};
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 64), k.begin());
  return k;
}

TEST(WebServerSettings, SecretKeyIsTheConfiguredBytesCutOrPaddedTo64) {
  const std::string e64(64, '\0');
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";  // 64 characters, 128 bytes
  struct Case {
    std::string yaml;
    std::string key_bytes;
  } cases[] = {
      {"session:\n  keys: [\"abc\"]\n", "abc"},
      {"session:\n  keys: [\"" + std::string(100, 'x') + "\"]\n", std::string(64, 'x')},
      {"session:\n  keys: [\"" + std::string(64, 'y') + "\"]\n", std::string(64, 'y')},
      {"session:\n  keys: [\"" + accents + "\"]\n", accents.substr(0, 64)},
      {"session:\n  keys: [\"first\", \"second\"]\n  secret: \"s\"\n", "first"},
      {"session:\n  keys: []\n  secret: \"the secret\"\n", "the secret"},
      {"session:\n  keys: [5, \"later\"]\n  secret: \"the secret\"\n", "the secret"},
      {"session:\n  keys: \"not a list\"\n  secret: \"the secret\"\n", "the secret"},
      {"session:\n  secret: \"\"\n", ""},  // an empty text is a key text: 64 zero bytes
  };
  for (const auto& c : cases) {
    for (bool tls : {false, true}) {
      SourceFakes fakes;
      auto s = build(c.yaml, tls, fakes);
      ASSERT_TRUE(s) << c.yaml << s.error().message();
      EXPECT_EQ(s->secret_key, key_of(c.key_bytes)) << c.yaml;
    }
  }
}

TEST(WebServerSettings, WithoutAKeyTextTheKeyIsRandomAndAFailingSourceFailsTheBuild) {
  for (const char* yaml : {"", "session:\n  keys: [1]\n  secret: 7\n"}) {
    test::LogCapture log;
    SourceFakes fakes;
    auto s = build(yaml, false, fakes);
    ASSERT_TRUE(s);
    std::array<uint8_t, 64> expected{};
    for (size_t i = 0; i < 64; ++i) expected[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(s->secret_key, expected);
    EXPECT_TRUE(log.has("TRACE tovek::http: Attempting to generate a random secret..."));
    EXPECT_TRUE(log.has("TRACE tovek::http: Random secret generated."));
  }
  for (bool tls : {false, true}) {
    SourceFakes fakes;
    fakes.random_fails = true;
    auto s = build("", tls, fakes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Unable to generate random key");
  }
  // The system's source gives a different key to each listener.
  auto store = store_of("");
  auto a = build_server_config(store, false, ServerConfigSources::platform());
  auto b = build_server_config(store, false, ServerConfigSources::platform());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret_key, b->secret_key);
}

TEST(WebServerSettings, AddressIsAnIpLiteralOrTheUnspecifiedIPv4Address) {
  struct Case {
    const char* host_yaml;
    const char* address;
  } cases[] = {
      {"\"::\"", "::"},
      {"\"0:0:0:0:0:0:0:1\"", "::1"},
      {"\"127.0.0.1\"", "127.0.0.1"},
      {"\"web.example\"", "0.0.0.0"},  // never resolved
      {"\"localhost\"", "0.0.0.0"},
      {"\"[::1]\"", "0.0.0.0"},
      {"\"127.1\"", "0.0.0.0"},  // only the dotted quad is an IPv4 literal
      {"\"\"", "0.0.0.0"},
      {"8080", "0.0.0.0"},
      {"[\"::1\"]", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SourceFakes fakes;
    auto s = build(std::string("host: ") + c.host_yaml + "\n", false, fakes);
    ASSERT_TRUE(s) << c.host_yaml;
    EXPECT_EQ(s->address, c.address) << c.host_yaml;
  }
}

TEST(WebServerSettings, HttpsNeedsAStringHost) {
  for (const char* yaml : {"host: 8080\n", "host:\n", "host: [a]\n"}) {
    SourceFakes fakes;
    auto s = build(yaml, true, fakes);
    ASSERT_FALSE(s) << yaml;
    EXPECT_EQ(s.error().message(), "Unexpected value type at: host");
    EXPECT_TRUE(build(yaml, false, fakes)) << yaml;  // the plain listener falls back on 0.0.0.0
  }
}

TEST(WebServerSettings, PortsOutsideTheRangeFallBackToTheDefaultWithAWarning) {
  struct Case {
    const char* yaml;
    uint16_t https, http;
    int warnings;
  } cases[] = {
      {"", 9443, 9080, 0},
      {"port: 8443\nhttpPort: 8080\n", 8443, 8080, 0},
      {"port: 0\nhttpPort: 65535\n", 0, 65535, 0},
      {"port: 70000\nhttpPort: 65536\n", 9443, 9080, 2},
      {"port: -1\n", 9443, 9080, 1},
      {"port: \"8443\"\nhttpPort: \"8080\"\n", 9443, 9080, 0},
      {"port: 8443.0\nhttpPort: true\n", 9443, 9080, 0},
      {"port:\nhttpPort:\n", 9443, 9080, 0},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    SourceFakes fakes;
    auto https = build(c.yaml, true, fakes);
    auto http = build(c.yaml, false, fakes);
    ASSERT_TRUE(https && http) << c.yaml;
    EXPECT_EQ(https->port, c.https) << c.yaml;
    EXPECT_EQ(http->port, c.http) << c.yaml;
    EXPECT_EQ(log.count_containing("is outside 0..65535"), static_cast<size_t>(c.warnings)) << c.yaml;
  }
  test::LogCapture log;
  SourceFakes fakes;
  ASSERT_TRUE(build("port: 70000\n", true, fakes));
  EXPECT_TRUE(log.has("WARN tovek::http: The port 70000 is outside 0..65535; using the default port 9443 instead."));
}

TEST(WebServerSettings, FixedValuesColoursAndTheProxyHeader) {
  struct Case {
    const char* yaml;
    bool colors;
    bool proxy_header;  // on the plain listener; never on the HTTPS one
  } cases[] = {
      {"", false, false},
      {"DEBUG_COLOR: true\ntrustProxy: true\n", true, true},
      {"DEBUG_COLOR: 1\ntrustProxy: \"true\"\n", false, false},
      {"DEBUG_COLOR: \"true\"\ntrustProxy: false\n", false, false},
  };
  for (const auto& c : cases) {
    SourceFakes fakes;
    auto http = build(c.yaml, false, fakes);
    auto https = build(c.yaml, true, fakes);
    ASSERT_TRUE(http && https) << c.yaml;
    EXPECT_EQ(http->colors, c.colors) << c.yaml;
    EXPECT_EQ(https->colors, c.colors) << c.yaml;
    EXPECT_EQ(http->proxy_proto_header, c.proxy_header ? std::optional<std::string>("x-forwarded-proto")
                                                       : std::nullopt)
        << c.yaml;
    EXPECT_FALSE(https->proxy_proto_header);
    EXPECT_FALSE(http->tls);
    ASSERT_TRUE(https->tls);
    for (const auto* s : {&*http, &*https}) {
      EXPECT_EQ(s->shutdown.grace, std::chrono::seconds(2));
      EXPECT_EQ(s->shutdown.mercy, std::chrono::seconds(3));
      EXPECT_TRUE(s->shutdown.force);
    }
  }
}

TEST(WebServerSettings, TlsMaterialComesFromTheFirstSourceThatApplies) {
  test::TempDir dir;
  const auto cert_file = dir.write("server.crt", "CERT FROM FILE\n").string();
  const auto key_file = dir.write("server.key", "KEY FROM FILE\n").string();
  const auto ca_file = dir.write("ca.crt", "CA FROM FILE\n").string();
  const std::string both_files = "cert: \"" + cert_file + "\"\nkey: \"" + key_file + "\"\n";
  const std::string inline_key = "cert: \"" + cert_file + "\"\nkey: |\n  " + std::string(kKeyPem.substr(0, 27)) + "\n";

  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> web_host;
    bool store_has_certs;
    std::string chain;  // empty: self-signed
    std::string key;
    std::string log_line;
  } cases[] = {
      {"store", both_files, "Web.Example", true, std::string(kCertPem), std::string(kKeyPem),
       "INFO tovek::http: Using Pelmar server's SSL certificates for host: Web.Example"},
      {"files", both_files, std::nullopt, false, "CERT FROM FILE\n", "KEY FROM FILE\n",
       "INFO tovek::http: Using config-provided SSL certificates for host: 0.0.0.0"},
      {"empty setting", both_files, "", false, "CERT FROM FILE\n", "KEY FROM FILE\n", ""},
      {"file and inline text", inline_key, std::nullopt, false, "CERT FROM FILE\n",
       std::string(kKeyPem.substr(0, 27)) + "\n", ""},
      {"ca after a line feed", both_files + "ca: \"" + ca_file + "\"\n", std::nullopt, false,
       "CERT FROM FILE\n\nCA FROM FILE\n", "KEY FROM FILE\n", ""},
      {"inline ca", both_files + "ca: \"CA TEXT\"\n", std::nullopt, false, "CERT FROM FILE\n\nCA TEXT",
       "KEY FROM FILE\n", ""},
      {"a ca that is no string", both_files + "ca: 5\n", std::nullopt, false, "CERT FROM FILE\n",
       "KEY FROM FILE\n", ""},
      {"cert without key", "cert: \"" + cert_file + "\"\nhost: \"web1\"\n", std::nullopt, false, "", "",
       "WARN tovek::http: Generating self-signed certificate for host: web1"},
      {"key a number", "cert: \"" + cert_file + "\"\nkey: 1\n", std::nullopt, false, "", "", ""},
      {"nothing configured", "", std::nullopt, false, "", "",
       "WARN tovek::http: Generating self-signed certificate for host: 0.0.0.0"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    SourceFakes fakes;
    fakes.web_host = c.web_host;
    if (c.store_has_certs) fakes.store_certs = pelmar::KeyFileCerts{std::string(kCertPem), std::string(kKeyPem)};
    auto s = build(c.yaml, true, fakes);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    ASSERT_TRUE(s->tls) << c.name;
    if (c.chain.empty()) {
      EXPECT_EQ(s->tls->chain_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << c.name;
      EXPECT_NE(s->tls->key_pem.find("PRIVATE KEY-----"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(s->tls->chain_pem, c.chain) << c.name;
      EXPECT_EQ(s->tls->key_pem, c.key) << c.name;
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.has(c.log_line)) << c.name;
    }
    EXPECT_EQ(fakes.searched.size(), c.store_has_certs ? 1u : 0u) << c.name;
    EXPECT_EQ(s->tls->suites, std::vector<std::string>(TLS_CIPHER_SUITES.begin(), TLS_CIPHER_SUITES.end()));
    EXPECT_FALSE(s->tls->prefer_server_order);
  }
}

TEST(WebServerSettings, TlsMaterialFailures) {
  test::TempDir dir;
  const auto cert_file = dir.write("server.crt", "CERT").string();
  const std::string both = "cert: \"" + cert_file + "\"\nkey: \"KEY\"\n";
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> web_host;
    bool ini_fails, store_fails;
    std::string error_start;
  } cases[] = {
      // The store's setting wins even over a complete configuration.
      {"store has nothing", both, "web.example", false, false, "Certificates not found for host: web.example"},
      {"store fails", both, "web.example", false, true, "Jurix Error(2)"},
      {"setting unreadable", both, std::nullopt, true, false, "Jurix Error(1)"},
      {"cert a directory", "cert: \"" + dir.path().string() + "\"\nkey: \"KEY\"\n", std::nullopt, false, false,
       "Could not read " + dir.path().string() + ": Is a directory"},
      {"ca a directory", both + "ca: \"" + dir.path().string() + "\"\n", std::nullopt, false, false,
       "Could not read " + dir.path().string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SourceFakes fakes;
    fakes.web_host = c.web_host;
    fakes.ini_fails = c.ini_fails;
    fakes.store_fails = c.store_fails;
    auto s = build(c.yaml, true, fakes);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message().rfind(c.error_start, 0), 0u) << c.name << ": " << s.error().message();
    // The plain listener reads none of it.
    EXPECT_TRUE(build(c.yaml, false, fakes)) << c.name;
  }
}

}  // namespace
}  // namespace tovek::http
