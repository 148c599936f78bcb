/*
 * Wraps one libcurl handle as a small browser whose cookies carry over from request to request.
 * get and post set the method and pass to perform, during which libcurl calls back with header
 * lines and body pieces that fill the answer. Cookies are read from the handle as text lines,
 * which is also how they are copied between agents. The free functions at the end take apart and
 * join URLs for tests that follow redirects by hand.
 */
#include "support/web_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tovek::test {

struct WebAgent::Impl {
  CURL* curl = nullptr;
  // Points at the local answer of the running perform, so it is valid just while that call lasts.
  WebAnswer* answer = nullptr;

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    static_cast<Impl*>(self)->answer->body.append(data, size * n);
    // libcurl takes any other count than the one it passed as an error and aborts the transfer.
    return size * n;
  }
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    std::string line(data, size * n);
    auto* a = static_cast<Impl*>(self)->answer;
    const auto colon = line.find(':');
    // Status lines and the blank line that ends the headers are skipped. "Location: /a" is stored
    // as "location" with the value "/a".
    if (line.rfind("HTTP/", 0) == 0 || colon == std::string::npos) return size * n;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // Set-Cookie may occur several times, and the map keeps just the last, so each one also goes
    // into the list.
    if (name == "set-cookie") a->set_cookies.push_back(value);
    a->headers[name] = value;
    return size * n;
  }
  WebAnswer perform(const std::string& url) {
    WebAnswer a;
    answer = &a;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    // On failure the status stays 0, though headers or body received before the error remain in
    // the answer.
    if (rc != CURLE_OK) {
      a.error = curl_easy_strerror(rc);
      return a;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }
};

WebAgent::WebAgent(std::string ca_file) : impl_(std::make_unique<Impl>()) {
  impl_->curl = curl_easy_init();
  CURL* c = impl_->curl;
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  // libcurl keeps this raw pointer. Impl lives on the heap, so the pointer stays valid when the
  // agent is moved.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
}

WebAgent::~WebAgent() {
  // A moved-from agent has no Impl and nothing to clean up.
  if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}
WebAgent::WebAgent(WebAgent&&) noexcept = default;

WebAnswer WebAgent::get(const std::string& url) {
  // The handle keeps its options between requests, so this switches it back after a post.
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L);
  return impl_->perform(url);
}

WebAnswer WebAgent::post(const std::string& url, const std::string& form_body) {
  // libcurl takes its own copy of the body, and setting it also makes the request a POST.
  curl_easy_setopt(impl_->curl, CURLOPT_COPYPOSTFIELDS, form_body.c_str());
  return impl_->perform(url);
}

namespace {

// The jar's cookies in Netscape format: domain, flag, path, secure, expiry, name, value (tab separated).
std::vector<std::string> cookie_lines(CURL* curl) {
  struct curl_slist* list = nullptr;
  curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list);
  std::vector<std::string> lines;
  for (auto* l = list; l; l = l->next) lines.emplace_back(l->data);
  curl_slist_free_all(list);
  return lines;
}

std::string cookie_field(const std::string& line, int index) {
  std::istringstream fields(line);
  std::string f;
  for (int i = 0; i <= index; ++i) std::getline(fields, f, '\t');
  return f;
}

}  // namespace

std::optional<std::string> WebAgent::cookie(const std::string& name) const {
  std::optional<std::string> value;
  // If several domains hold a cookie of this name, the last one listed wins.
  for (const auto& line : cookie_lines(impl_->curl))
    if (cookie_field(line, 5) == name) value = cookie_field(line, 6);
  return value;
}

void WebAgent::copy_cookies(const WebAgent& other, const std::vector<std::string>& except) {
  for (const auto& line : cookie_lines(other.impl_->curl)) {
    const std::string name = cookie_field(line, 5);
    if (std::find(except.begin(), except.end(), name) == except.end())
      curl_easy_setopt(impl_->curl, CURLOPT_COOKIELIST, line.c_str());
  }
}

std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  return base + location;
}

// Names are compared undecoded, and the first match is answered. A parameter without "=" gives an
// empty string, not none.
std::optional<std::string> query_param(const std::string& url, const std::string& name) {
  const auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::istringstream pairs(url.substr(q + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Plus signs become spaces before percent-decoding, so an encoded plus survives: "x%2By+z"
    // gives "x+y z".
    for (char& c : raw)
      if (c == '+') c = ' ';
    int len = 0;
    char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &len);
    std::string out(decoded, static_cast<size_t>(len));
    curl_free(decoded);
    return out;
  }
  return std::nullopt;
}

}  // namespace tovek::test
