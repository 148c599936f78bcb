#pragma once
// The host whitelist: when allow_hosts lists hosts, a request whose host is not among them never
// reaches its route. Its URI is rewritten to REJECTED_URI on the way in and its response replaced by
// a plain 404 on the way out. The two steps reach the same verdict from the same host text, so no
// flag passes between them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/config.hpp"
#include "util/expected.hpp"
#include "web/hook.hpp"

namespace tovek::http {

inline constexpr std::string_view REJECTED_URI = "/nowhere/notfound";
inline constexpr std::string_view REJECTED_BODY = "Resource not found.";
inline constexpr std::string_view REJECTED_CONTENT_TYPE = "text/plain; charset=utf-8";

// The host text a request is tested by: the host it names, with ":" and the port when it names a
// port, and "no-host" when it names none (an empty name is none). An IPv6 address is written in
// brackets, as in a Host header, so that "[::1]:9443" can be listed; `name` may come with or
// without them.
std::string request_host_text(std::optional<std::string_view> name, std::optional<uint16_t> port);

// The "Host White List" hook of both applications; with no whitelist both steps do nothing.
class HostWhitelist : public web::Hook {
 public:
  using Set = std::unordered_set<std::string>;

  // No whitelist: everything passes.
  HostWhitelist() = default;
  // `hosts` lower-cased already; an empty set means no whitelist.
  explicit HostWhitelist(Set hosts);

  // From allow_hosts: its string items, trimmed and lower-cased. Items that are not strings are
  // skipped and a value that is not a list gives no whitelist, each with a WARN. Only an error
  // reading the key is returned.
  static Expected<HostWhitelist, config::ConfigError> from_config(const config::ConfigStore& store);
  static Expected<HostWhitelist, config::ConfigError> from_config();

  bool enabled() const { return hosts_.has_value(); }
  const std::optional<Set>& hosts() const { return hosts_; }

  // Whether a request with this host text (request_host_text) may reach its route.
  bool allows(std::string_view host_text) const;

  // The request step's verdict: the URI the request must be given instead of its own (REJECTED_URI)
  // when its host is not allowed, with the DEBUG line naming the host as the request gave it;
  // none when it passes.
  std::optional<std::string_view> rewrite_for(std::string_view host_text) const;

  std::string name() const override { return "Host White List"; }
  unsigned kinds() const override { return web::kRequest | web::kResponse | web::kSingleton; }
  // A request of a host that is not listed is sent to REJECTED_URI, its method unchanged.
  void on_request(web::Request& req) override;
  // Whatever the route or error handler answered such a request becomes 404 "Resource not found."
  // as plain text; headers that earlier steps added stay.
  void on_response(const web::Request& req, web::Response& res) override;

 private:
  std::optional<Set> hosts_;
};

}  // namespace tovek::http
