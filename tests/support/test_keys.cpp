/*
 * Has openssl write a new RSA key and its self-signed certificate into the caller's directory,
 * which must already exist, and throws if the command fails or times out.
 */
#include "support/test_keys.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace tovek::test {

KeyFiles make_rsa_key(const std::filesystem::path& dir, const std::string& name) {
  KeyFiles files{dir / (name + ".key"), dir / (name + ".crt")};
  auto r = run("/usr/bin/openssl",
               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", "/CN=" + name,
                "-keyout", files.key.string(), "-out", files.cert.string()},
               {});
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return files;
}

}  // namespace tovek::test
