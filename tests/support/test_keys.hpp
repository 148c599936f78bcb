#pragma once
// RSA keys with self-signed certificates for tests, made by the openssl command into a folder of
// the test: a test never carries a key of its own.
#include <filesystem>
#include <string>

namespace tovek::test {

struct KeyFiles {
  std::filesystem::path key;   // PEM private key (unencrypted)
  std::filesystem::path cert;  // PEM certificate for it
};

// `<dir>/<name>.key` and `<dir>/<name>.crt`, with `name` as the common name.
KeyFiles make_rsa_key(const std::filesystem::path& dir, const std::string& name);

}  // namespace tovek::test
