/*
 * Opens and terminates the platform's IdP context through one C call, whose second argument picks
 * between the two; a non-zero status means failure.
 */
#include "japi/saml/idp_context.hpp"

#include "jurixlib.h"
#include "log/log.hpp"

namespace tovek::japi::saml {
namespace {
constexpr std::string_view LOG_TARGET = "tovek::japi::saml::idp_context";
}

JResult<IdpContext> IdpContext::create() {
  uint32_t handle = 0;
  if (auto status = jurix_idp_context(&handle, JURIX_IDP_CONTEXT_CREATE); status != 0)
    return make_unexpected(JurixError::from_status(status));
  TLOG_DEBUG(LOG_TARGET, "Created IdP context {}.", handle);
  return IdpContext(handle);
}

void IdpContext::terminate(uint32_t handle) noexcept {
  TLOG_DEBUG(LOG_TARGET, "Dropping IdpContext {}.", handle);
  // A failure is only logged: the function is noexcept and returns nothing, so the owner being
  // released cannot learn of it.
  if (auto status = jurix_idp_context(&handle, JURIX_IDP_CONTEXT_TERMINATE); status != 0) {
    TLOG_ERROR(LOG_TARGET, "Failed to term IdP context.");
    TLOG_DEBUG(LOG_TARGET, "Failed to term IdP context: {}", JurixError::from_status(status).text());
  }
}

}  // namespace tovek::japi::saml
