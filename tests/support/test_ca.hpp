#pragma once
// A certificate authority made for one test (with openssl), and a server certificate it issued for
// localhost and 127.0.0.1: the test's peers serve HTTPS on it, and whoever must trust them is given
// ca.pem (the task and its platform through OpenSSL's SSL_CERT_FILE, node through
// NODE_EXTRA_CA_CERTS, libcurl clients through their CA file).
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tovek::test {

class TestCa {
 public:
  TestCa();  // throws when openssl fails
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path cert() const { return dir_.path() / "server.pem"; }
  std::filesystem::path key() const { return dir_.path() / "server.key"; }

 private:
  TempDir dir_;
};

}  // namespace tovek::test
