#pragma once
// The HTTP client of every call to the OpenID provider (discovery, key set, token requests). It
// blocks the calling thread: callers on the runtime run it on the blocking pool.
//
// It follows no redirect, speaks only http and https, bounds every request by a connect and a
// total time-out (a provider that never answers must not hold the logins that wait for it for
// ever) and bounds the body it reads. It trusts the system's root certificates, or the bundle that
// OpenSSL's SSL_CERT_FILE (and SSL_CERT_DIR) name in the environment, and honours the
// environment's proxy settings.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The first field of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{15000};
  std::size_t max_body = 1024 * 1024;
};

class HttpClient {
 public:
  // Fails only when the client library cannot make a handle; the text is its own.
  static Expected<HttpClient, Error> build(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // The answer, whatever its status, or the transport's error text.
  Expected<HttpResponse, Error> get(const std::string& url);
  // POSTs an application/x-www-form-urlencoded body, with HTTP Basic credentials when given (the
  // caller encodes them as the receiver expects).
  Expected<HttpResponse, Error> post_form(const std::string& url, const std::string& body,
                                          const std::optional<std::pair<std::string, std::string>>& basic = {});

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client for calls to the provider.
Expected<HttpClient, Error> build_http_client();

// One name=value pair of application/x-www-form-urlencoded text, both percent-encoded.
std::string form_pair(std::string_view name, std::string_view value);
// `url` with the pairs appended to its query (after the pairs it carries; before a fragment).
std::string with_query_pairs(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs);

// True for an https URL, and for any URL whose host is a loopback name or address (local tests).
bool is_https_or_loopback(std::string_view url);

}  // namespace tovek::http::oidc
