#pragma once
// GET over HTTP(S) for the OIDC services: the provider's discovery document and key set. No
// redirects, short connect and total time-outs (validation runs inside the caller's request), a
// bounded body, the system's trust store or the bundle that OpenSSL's SSL_CERT_FILE names.

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace jurix::oidc {

struct Fetched {
  long status = 0;
  std::string body;
  std::optional<std::string> cache_control;  // the first Cache-Control field
};

tl::expected<Fetched, std::string> fetch(const std::string& url);

}  // namespace jurix::oidc
