// The run-time entry points of the OIDC back-channel logout. The task looks them up by name, so
// they are not declared in jurixlib.h; the variant of the library without them (build/noentry)
// stands for an older platform version.
//
// Until OIDC providers can be registered they answer JERR_OIDC_NOT_CONFIGURED, and the logout
// token is never reported valid.

#include <type_traits>

#include "jurixlib.h"
#include "process/runtime.hpp"

extern "C" {

JURIX_API JSTATUS SECAddOIDCProvider(void*, void*, const char* issuer, const char* client_id,
                                     const char* client_secret, const char* scope, uint16_t,
                                     uint16_t, void*, void*);
JURIX_API JSTATUS OIDCValidateLogoutToken(const char* token, const char* provider_url,
                                          const char* client_id, int32_t* token_status,
                                          char* subject, uint16_t subject_size, char* session,
                                          uint16_t session_size);

JSTATUS SECAddOIDCProvider(void*, void*, const char*, const char*, const char*, const char*,
                           uint16_t, uint16_t, void*, void*) {
  JURIX_FAULT_POINT();
  return JERR_OIDC_NOT_CONFIGURED;
}

JSTATUS OIDCValidateLogoutToken(const char*, const char*, const char*, int32_t* token_status,
                                char*, uint16_t, char*, uint16_t) {
  if (token_status) *token_status = 0;
  JURIX_FAULT_POINT();
  return JERR_OIDC_NOT_CONFIGURED;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&SECAddOIDCProvider), JURIX_SEC_ADD_OIDC_PROVIDER>);
static_assert(std::is_same_v<decltype(&OIDCValidateLogoutToken), JURIX_OIDC_VALIDATE_LOGOUT_TOKEN>);
