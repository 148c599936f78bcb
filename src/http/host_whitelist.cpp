/*
 * Loads the allowed hosts into a set of lower-case texts, then tests requests against it by exact
 * lookup. Both hook steps build the host text through host_text_of and ask allows, so the response
 * step finds its verdict again from the request alone and relies on the request still giving the
 * same host. An unset set, not an empty one, is what turns the check off.
 */
#include "http/host_whitelist.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/text.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::host_whitelist";

using config::Value;



// A one-line rendering of a configuration value for the log, its kind visible.
std::string render(const Value& v) {
  // Lists and mappings are rendered by recursion, so nested values show their kinds too. The
  // return after the switch covers a kind that has no case here.
  switch (v.kind()) {
    case Value::Kind::Null:
      return "Null";
    case Value::Kind::Bool:
      return fmt::format("Bool({})", *v.as_bool());
    case Value::Kind::Int:
      return fmt::format("Number({})", *v.as_int());
    case Value::Kind::Real:
      return fmt::format("Number({})", *v.as_real());
    case Value::Kind::String:
      return "String(" + text::quoted(*v.as_string()) + ")";
    case Value::Kind::Sequence: {
      std::string out = "Sequence [";
      const char* sep = "";
      for (const auto& item : *v.as_sequence()) {
        out += sep + render(item);
        sep = ", ";
      }
      return out + "]";
    }
    case Value::Kind::Mapping: {
      std::string out = "Mapping {";
      const char* sep = "";
      for (const auto& [k, item] : *v.as_mapping()) {
        out += sep + render(k) + ": " + render(item);
        sep = ", ";
      }
      return out + "}";
    }
  }
  return "?";
}

std::string host_text_of(const web::Request& req) {
  const auto host = req.host();
  if (!host) return request_host_text(std::nullopt, std::nullopt);
  return request_host_text(host->name, host->port);
}

std::string render(const std::optional<HostWhitelist::Set>& hosts) {
  if (!hosts) return "None";
  // An unordered set has no fixed iteration order; sorting a copy makes the same whitelist log the
  // same text each time.
  std::vector<std::string> sorted(hosts->begin(), hosts->end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "Some({";
  const char* sep = "";
  for (const auto& h : sorted) {
    out += sep + text::quoted(h);
    sep = ", ";
  }
  return out + "})";
}

}  // namespace


std::string request_host_text(std::optional<std::string_view> name, std::optional<uint16_t> port) {
  if (!name || name->empty()) return "no-host";
  std::string out;
  // A colon inside the name marks an IPv6 address: "::1" with port 9443 becomes "[::1]:9443",
  // while "[::1]" is not bracketed twice. front() needs the empty name to have been turned away
  // above.
  if (name->find(':') != std::string_view::npos && name->front() != '[')
    out = "[" + std::string(*name) + "]";
  else
    out = std::string(*name);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

HostWhitelist::HostWhitelist(Set hosts) {
  // An empty set leaves hosts_ unset, since a set holding nothing would make allows refuse every
  // host.
  if (!hosts.empty()) hosts_ = std::move(hosts);
}

Expected<HostWhitelist, config::ConfigError> HostWhitelist::from_config(const config::ConfigStore& store) {
  auto value = config::config_get(store, "allow_hosts");
  if (!value) return make_unexpected(std::move(value.error()));
  Set hosts;
  if (const auto* items = (*value)->as_sequence()) {
    for (const auto& item : *items) {
      // An entry is kept with its port, if it has one: "Example.com:9443" is stored as
      // "example.com:9443" and does not match a request for "example.com". The entry "no-host"
      // admits requests that name no host.
      if (const std::string* name = item.as_string())
        hosts.insert(text::ascii_lower(text::trim(*name)));
      else
        TLOG_WARN(LOG_TARGET, "Ignoring non-string in allow_hosts list: {}", render(item));
    }
  } else {
    TLOG_WARN(LOG_TARGET, "Ignoring non-array for allow_hosts list: {}", render(**value));
  }
  HostWhitelist out(std::move(hosts));
  TLOG_DEBUG(LOG_TARGET, "Host whitelist: {}", render(out.hosts_));
  return out;
}

Expected<HostWhitelist, config::ConfigError> HostWhitelist::from_config() {
  return from_config(config::config());
}

bool HostWhitelist::allows(std::string_view host_text) const {
  if (!hosts_) return true;
  return hosts_->count(text::ascii_lower(host_text)) != 0;
}

std::optional<std::string_view> HostWhitelist::rewrite_for(std::string_view host_text) const {
  if (allows(host_text)) return std::nullopt;
  TLOG_DEBUG(LOG_TARGET, "Rejecting host not in whitelist: {}", host_text);
  return REJECTED_URI;
}

void HostWhitelist::on_request(web::Request& req) {
  // With no whitelist the step ends before any host text is built.
  if (!hosts_) return;
  if (auto uri = rewrite_for(host_text_of(req))) req.set_uri(std::string(*uri));
}

void HostWhitelist::on_response(const web::Request& req, web::Response& res) {
  // Asks allows rather than rewrite_for, which would log the same rejection a second time.
  if (!hosts_ || allows(host_text_of(req))) return;
  res.set_status(web::Status{404});
  res.set_header("Content-Type", std::string(REJECTED_CONTENT_TYPE));
  res.set_body_text(std::string(REJECTED_BODY));
}

}  // namespace tovek::http
