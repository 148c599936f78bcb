#pragma once
// The platform's IdP context: the platform's SAML services work inside one. IdpContext owns a
// context and terminates it when released (http/idp_context_hook.hpp keeps one open for the life
// of a web application).

#include <cstdint>
#include <memory>
#include <string>

#include "japi/handle.hpp"
#include "japi/japi.hpp"

namespace tovek::japi::saml {

class IdpContext {
 public:
  static JResult<IdpContext> create();  // the platform's mode 1

  uint32_t handle() const { return handle_.get(); }

 private:
  explicit IdpContext(uint32_t handle) : handle_(handle) {}
  static void terminate(uint32_t handle) noexcept;
  Handle<uint32_t, &IdpContext::terminate> handle_;
};

}  // namespace tovek::japi::saml
