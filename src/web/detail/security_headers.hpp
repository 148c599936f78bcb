#pragma once
// The framework's own security-header hook, which every application attaches first: the
// X-Content-Type-Options, X-Frame-Options and Permissions-Policy defaults on every answer (a value
// the response already holds is kept, with a warning), and Strict-Transport-Security on a TLS
// listener.

#include <string>

#include "web/hook.hpp"

namespace tovek::web {

// The framework's own security-header hook.
class SecurityHeaders final : public Hook {
 public:
  std::string name() const override { return "Security Headers"; }
  unsigned kinds() const override { return kFields | kSingleton; }
  void put_fields(FixedFields& fields, const Settings& settings) override;
  // The fields of the framework's own page for a request that no route saw, which no listener's
  // hooks see: nosniff alone, since a browser must not take the page for a script or a style.
  static void put_unrouted_fields(FixedFields& fields);
};

}  // namespace tovek::web
