#pragma once
// The "IdpContext process singleton" hook: keeps one platform IdP context open for as long as its
// web application lives. It reacts to no event.

#include <cstdint>
#include <string>
#include <utility>

#include "japi/saml/idp_context.hpp"
#include "web/hook.hpp"

namespace tovek::http {

class IdpContextHook : public web::Hook {
 public:
  explicit IdpContextHook(japi::saml::IdpContext context) : context_(std::move(context)) {}
  std::string name() const override { return "IdpContext process singleton"; }
  unsigned kinds() const override { return web::kSingleton; }
  uint32_t handle() const { return context_.handle(); }

 private:
  japi::saml::IdpContext context_;
};

}  // namespace tovek::http
