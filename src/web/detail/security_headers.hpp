#pragma once
// The framework's own security-header hook, which every application attaches first: the
// X-Content-Type-Options, X-Frame-Options and Permissions-Policy defaults on every answer (a value
// the response already holds is kept, with a warning), and Strict-Transport-Security on a TLS
// listener.

#include <atomic>
#include <memory>
#include <string>

#include "web/headers.hpp"
#include "web/hook.hpp"

namespace tovek::web {

// The framework's own security-header hook.
class SecurityHeaders final : public Hook {
 public:
  SecurityHeaders();
  std::string name() const override { return "Security Headers"; }
  unsigned kinds() const override { return kLaunch | kResponse | kSingleton; }
  void on_launch(Server& server) override;
  void on_response(const Request& req, Response& res) override;

 private:
  std::atomic<bool> hsts_{false};
  // What the step adds to an answer that holds none of these fields: without and with
  // Strict-Transport-Security.
  std::shared_ptr<const HeaderRun> runs_[2];
};

}  // namespace tovek::web
