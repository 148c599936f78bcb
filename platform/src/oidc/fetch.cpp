/*
 * Performs one blocking GET with a fresh libcurl handle and hands back status, body and caching
 * header, or an error text. During the transfer libcurl passes the answer piece by piece to two
 * callbacks, which fill a Sink on fetch's stack. Any HTTP status counts as success here, so
 * callers must check it themselves.
 */
#include "oidc/fetch.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace jurix::oidc {
namespace {

constexpr long kConnectMs = 3000;
constexpr long kTotalMs = 5000;
constexpr size_t kMaxBody = 512 * 1024;

struct Sink {
  Fetched out;
  bool too_large = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, so an oversized body
// is not read to its end. A body of exactly 524288 bytes still passes.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->out.body.size() + size * n > kMaxBody) {
    sink->too_large = true;
    return 0;
  }
  sink->out.body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * n);
  // A new status line starts another header block, for example after an interim 100 answer, so a
  // value from the earlier block must not survive.
  if (line.rfind("HTTP/", 0) == 0) sink->out.cache_control.reset();
  const auto colon = line.find(':');
  if (colon != std::string::npos && !sink->out.cache_control) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "cache-control") {
      std::string value = line.substr(colon + 1);
      const auto first = value.find_first_not_of(" \t");
      // Header lines arrive with their line end, which is trimmed along with blanks; a blank field
      // becomes an empty string, not an absent one.
      const auto last = value.find_last_not_of(" \t\r\n");
      sink->out.cache_control = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
  }
  return size * n;
}

}  // namespace

tl::expected<Fetched, std::string> fetch(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return tl::unexpected(std::string("no HTTP handle"));
  Sink sink;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file)
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv(X509_get_default_cert_dir_env()); dir && *dir)
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because the aborted write also makes rc an error, whose text would not name
  // the size.
  if (sink.too_large) return tl::unexpected("the answer of " + url + " is too large");
  if (rc != CURLE_OK) return tl::unexpected(url + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &sink.out.status);
  return std::move(sink.out);
}

}  // namespace jurix::oidc
