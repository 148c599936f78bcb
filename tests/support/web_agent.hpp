#pragma once
// A user agent for whole-process tests: HTTP(S) requests with a cookie jar of its own, following
// no redirect (the test looks at every step), trusting one CA file.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovek::test {

struct WebAnswer {
  long status = 0;  // 0 when the request failed
  std::map<std::string, std::string> headers;  // lower-case names, the last field of each name
  std::vector<std::string> set_cookies;
  std::string body;
  std::string error;
  std::string location() const {
    auto it = headers.find("location");
    return it == headers.end() ? std::string() : it->second;
  }
};

class WebAgent {
 public:
  explicit WebAgent(std::string ca_file);
  ~WebAgent();
  WebAgent(WebAgent&&) noexcept;

  WebAnswer get(const std::string& url);
  WebAnswer post(const std::string& url, const std::string& form_body);
  // The value of a cookie the agent holds, by name (any domain), or none.
  std::optional<std::string> cookie(const std::string& name) const;
  // Takes the cookies of `other` into this agent's jar (replacing those of the same name), except
  // those named in `except`: a second browser that shares the first one's sessions at some sites.
  void copy_cookies(const WebAgent& other, const std::vector<std::string>& except = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An absolute URL for `location` as seen from `base` ("https://host:port"): kept when absolute.
std::string resolve(const std::string& base, const std::string& location);
// The value of a query parameter of `url` (decoded), or none.
std::optional<std::string> query_param(const std::string& url, const std::string& name);

}  // namespace tovek::test
