/*
 * Runs openssl three times in a temporary directory to make a CA and a server certificate signed
 * by it; the files last as long as the object.
 */
#include "support/test_ca.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace tovek::test {

TestCa::TestCa() {
  const std::string d = dir_.path().string() + "/";
  dir_.write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                           "extendedKeyUsage=serverAuth\n");
  // The order matters: the last step signs the second step's request with the first step's CA key,
  // and takes the server's names from server.ext.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key",
       "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Tovek test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "server.key",
       "-out", d + "server.csr", "-subj", "/CN=localhost"},
      {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key", "-CAcreateserial",
       "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"},
  };
  for (const auto& args : steps) {
    auto r = run("/usr/bin/openssl", args, {});
    // A run that exceeds its time limit has status -1, so it throws here too.
    if (r.status != 0) throw std::runtime_error("openssl " + args.front() + ": " + r.err);
  }
}

}  // namespace tovek::test
