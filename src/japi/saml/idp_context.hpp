#pragma once
// The platform's IdP context: the platform's SAML services work inside one. IdpContext owns a
// context and terminates it when released (http/idp_context_hook.hpp keeps one open for the life
// of a web application).

#include <cstdint>
#include <memory>
#include <string>

#include "japi/japi.hpp"

namespace tovek::japi::saml {

class IdpContext {
 public:
  static JResult<IdpContext> create();  // the platform's mode 1
  ~IdpContext();
  IdpContext(IdpContext&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  IdpContext& operator=(IdpContext&& other) noexcept;
  IdpContext(const IdpContext&) = delete;
  IdpContext& operator=(const IdpContext&) = delete;

  uint32_t handle() const { return handle_; }

 private:
  explicit IdpContext(uint32_t handle) : handle_(handle) {}
  void release();
  uint32_t handle_ = 0;  // 0: nothing owned
};

}  // namespace tovek::japi::saml
