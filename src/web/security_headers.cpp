#include "web/detail/security_headers.hpp"

#include "log/log.hpp"
#include "web/response.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace tovek::web {

namespace {

constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Permissions-Policy", "interest-cohort=()"},
};
constexpr std::pair<std::string_view, std::string_view> kHsts{"Strict-Transport-Security", "max-age=31536000"};

}  // namespace

SecurityHeaders::SecurityHeaders() {
  std::vector<Header> fields;
  for (const auto& [name, value] : kDefaults) fields.push_back({std::string(name), std::string(value)});
  runs_[0] = std::make_shared<const HeaderRun>(fields);
  fields.push_back({std::string(kHsts.first), std::string(kHsts.second)});
  runs_[1] = std::make_shared<const HeaderRun>(std::move(fields));
}

void SecurityHeaders::on_launch(Server& server) {
  // Strict-Transport-Security only makes sense on an answer that came over TLS.
  if (server.settings().tls) hsts_.store(true, std::memory_order_relaxed);
}

void SecurityHeaders::on_response(const Request&, Response& res) {
  const bool hsts = hsts_.load(std::memory_order_relaxed);
  // The common answer holds none of these fields and gets all of them, as one shared run.
  Headers& headers = res.headers();
  if (!headers.run()) {
    bool held = false;
    for (const Header& f : headers.own_fields()) held |= runs_[1]->contains(f.name);
    if (!held) {
      headers.append_run(runs_[hsts ? 1 : 0].get());
      return;
    }
  }
  for (const auto& [name, value] : kDefaults) {
    if (res.has_header(name))
      TLOG_WARN("web", "Security header {} already present; keeping the response's value.", name);
    else
      res.headers().add(name, std::string(value));
  }
  if (hsts && !res.has_header(kHsts.first)) res.headers().add(kHsts.first, std::string(kHsts.second));
}

}  // namespace tovek::web
