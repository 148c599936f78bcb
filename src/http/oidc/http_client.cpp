/*
 * Performs blocking GET and form POST requests over one reusable libcurl handle, and holds a few
 * URL helpers. HttpClient::build sets the options that last for the handle's life, get and
 * post_form set those of one request, and both end in Impl::perform, which runs the transfer while
 * the callbacks fill the response. Handle, response and error buffer are shared by successive
 * requests, so a client serves one request at a time.
 */
#include "http/oidc/http_client.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "util/text.hpp"
#include "web/uri.hpp"
#include "web/url.hpp"

namespace tovek::http::oidc {
namespace {

// libcurl's global set-up has to precede the first handle; call_once makes concurrent first builds
// wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's name or value without the blanks around it and the line's CR LF.
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

}  // namespace

// Returns the first match, ignoring case. The view points into this response and must not outlive
// it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// libcurl keeps raw pointers to this object and its error buffer, so it must stay at one heap
// address; moving an HttpClient moves only the pointer to it.
struct HttpClient::Impl {
  CURL* curl = nullptr;
  HttpLimits limits;
  HttpResponse response;
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Called for each chunk; returning fewer bytes than were given makes libcurl abort. With
  // max_body 10 and 8 bytes held, a chunk of 2 is taken and a chunk of 3 ends the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t bytes = size * n;
    if (impl->response.body.size() + bytes > impl->limits.max_body) {
      impl->too_large = true;
      return 0;  // ends the transfer
    }
    impl->response.body.append(data, bytes);
    return bytes;
  }

  // Called for each header line, the status line and the closing blank line included.
  // "Content-Type: text/html" is stored as "content-type" and "text/html"; only the first colon
  // splits, so a URL as value stays whole.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t bytes = size * n;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      impl->response.headers.clear();  // an interim answer (1xx) came first
      return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string name = text::ascii_lower(trim(line.substr(0, colon)));
    impl->response.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    return bytes;
  }

  // Expects the caller to have set method, headers and authentication. Success means that an
  // answer came, whatever its status: a 404 or 500 is returned as a response, and the caller must
  // look at the status.
  Expected<HttpResponse, Error> perform(const std::string& url) {
    response = {};
    too_large = false;
    error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    // Tested before rc, which would report the abort from on_body as a mere write error.
    if (too_large) return make_unexpected(Error("the answer is larger than " + std::to_string(limits.max_body) + " bytes"));
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (error[0] != '\0') text += std::string(": ") + error;
      return make_unexpected(Error(text + " (" + url + ")"));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return std::move(response);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Expected<HttpClient, Error> HttpClient::build(HttpLimits limits) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return make_unexpected(Error("the HTTP client library could not make a handle"));
  impl->limits = limits;
  CURL* c = impl->curl;
  // Keeps libcurl from using signals for its timeouts, which does not go with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as its 3xx answer, so a posted code or credentials are not sent on to
  // another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The total time includes connecting. For libcurl a zero means its default here, but no limit at
  // all for the total.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // Can refuse an answer by its declared length before the body arrives; on_body also covers one
  // that declares none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl.get());
  // The bundle OpenSSL itself would take from the environment; else the library's system default.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file)
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv(X509_get_default_cert_dir_env()); dir && *dir)
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  return HttpClient(std::move(impl));
}

Expected<HttpResponse, Error> HttpClient::get(const std::string& url) {
  // Switches the handle back from an earlier POST; the next two lines drop that request's headers
  // and authentication.
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
  return impl_->perform(url);
}

Expected<HttpResponse, Error> HttpClient::post_form(const std::string& url, const std::string& body,
                                                    const std::optional<std::pair<std::string, std::string>>& basic) {
  CURL* c = impl_->curl;
  struct curl_slist* fields = nullptr;
  fields = curl_slist_append(fields, "Content-Type: application/x-www-form-urlencoded");
  fields = curl_slist_append(fields, "Accept: application/json");
  // An empty value removes the "Expect: 100-continue" that libcurl may add to larger bodies, and
  // with it the wait for an interim answer.
  fields = curl_slist_append(fields, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must live until perform returns; the explicit size below
  // spares it from looking for a NUL.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (basic) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, basic->first.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, basic->second.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
  }
  auto result = impl_->perform(url);
  // The handle outlives this call, so it must let go of the header list before that is freed, of
  // the caller's body, and of the credentials.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
  curl_slist_free_all(fields);
  return result;
}

Expected<HttpClient, Error> build_http_client() { return HttpClient::build(); }

// Both sides are encoded, so an "&" or "=" inside a value cannot start another pair.
std::string form_pair(std::string_view name, std::string_view value) {
  return web::encode_component(name) + "=" + web::encode_component(value);
}

std::string with_query_pairs(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  for (const auto& [name, value] : pairs) {
    // A URL already ending in "?" or "&" needs no separator.
    if (out.find('?') == std::string::npos)
      out += '?';
    else if (!out.ends_with('?') && !out.ends_with('&'))
      out += '&';
    out += form_pair(name, value);
  }
  out += fragment;
  return out;
}

// https passes with any host, any other scheme only with a loopback host; a URL that does not
// parse is refused.
bool is_https_or_loopback(std::string_view url) {
  auto parsed = web::parse_absolute_uri(url);
  if (!parsed) return false;
  if (parsed->scheme_id() == boost::urls::scheme::https) return true;
  // Decided on the host as read ("http://127.0.0.1.evil.com" names a host, no address).
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // The whole name must match: "localhost.example" is refused.
      return text::iequals(parsed->host(), "localhost");
    default:
      return false;
  }
}

}  // namespace tovek::http::oidc
