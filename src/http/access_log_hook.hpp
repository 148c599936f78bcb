#pragma once
// The "Access Logger" hook of a web application: one access line per response, written after the
// request hooks have run, so a rewritten request is logged as rewritten.

#include "log/access.hpp"
#include "web/hook.hpp"

namespace tovek::http {

// True only when the configuration holds the boolean true at access_log:enabled.
bool access_log_enabled();

class AccessLogHook : public web::Hook {
 public:
  explicit AccessLogHook(bool enabled) : logger_(enabled) {}
  std::string name() const override { return std::string(log::access::AccessLogger::NAME); }
  unsigned kinds() const override { return web::kResponse | web::kSingleton; }
  void on_response(const web::Request& req, web::Response& res) override;

 private:
  log::access::AccessLogger logger_;
};

}  // namespace tovek::http
