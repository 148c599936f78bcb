#pragma once
// The access log: one INFO event under the target tovek::log::access per HTTP response, which the
// access-log layer writes to the daily files. The "Access Logger" server hook calls log_access with
// what it read from the request and the response, after the request hooks have run, so a request
// that the host whitelist rewrote shows the rewritten path.

#include <optional>
#include <string>
#include <string_view>

namespace tovek::log::access {

inline constexpr std::string_view LOG_TARGET = "tovek::log::access";

// What one access line reports, as the web layer extracted it.
struct RequestFacts {
  std::optional<std::string_view> real_ip;  // the real-IP request header ("X-Real-IP")
  std::optional<std::string_view> peer;     // the connection peer's IP address
  std::string_view method;
  std::optional<std::string_view> referer;  // the first "referer" header
  std::optional<unsigned> status;           // none when the response set no status
  std::string_view path;                    // as received
  std::optional<std::string_view> query;    // present, maybe empty, when the target has a '?'
};

// The real-IP header value when it is an IPv4 or IPv6 address (in its canonical form), else the
// peer, else "-".
std::string client_address(std::optional<std::string_view> real_ip,
                           std::optional<std::string_view> peer);

// "client=C method=M referer=R response=S uri=PATH?QUERY". The referer is the one free-text value
// that any client can choose, so its blanks, control bytes and bytes outside ASCII are written as
// %XX: a referer can then neither forge further fields nor break the line.
std::string access_message(const RequestFacts& facts);

// Emits the access event when the subscriber takes it.
void log_access(const RequestFacts& facts);

// The "Access Logger" hook: runs on every response, once per web application.
class AccessLogger {
 public:
  static constexpr std::string_view NAME = "Access Logger";

  explicit AccessLogger(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  // Reads the request and the response and changes neither.
  void on_response(const RequestFacts& facts) const {
    if (enabled_) log_access(facts);
  }

 private:
  bool enabled_;
};

}  // namespace tovek::log::access
