// The run-time entry points of the OIDC back-channel logout. The task looks them up by name, so
// they are not declared in jurixlib.h; the variant of the library without them (build/noentry)
// stands for an older platform version.
//
// SECAddOIDCProvider registers a provider for this process; OIDCValidateLogoutToken checks a
// logout token of a registered provider against its published keys (oidc/logout_token.hpp).

#include <type_traits>

#include "core/charset.hpp"
#include "core/status.hpp"
#include "jurixlib.h"
#include "oidc/codes.hpp"
#include "oidc/logout_token.hpp"
#include "oidc/registry.hpp"
#include "process/runtime.hpp"

namespace {

const jurix::StatusRegistrar kOidcStatuses("oidc", {
    {jurix::oidc::kProviderKeys, "The OIDC provider's signing keys could not be fetched"},
});

}  // namespace

extern "C" {

JURIX_API JSTATUS SECAddOIDCProvider(void*, void*, const char* issuer, const char* client_id,
                                     const char* client_secret, const char* scope, uint16_t,
                                     uint16_t, void*, void*);
JURIX_API JSTATUS OIDCValidateLogoutToken(const char* token, const char* provider_url,
                                          const char* client_id, int32_t* token_status,
                                          char* subject, uint16_t subject_size, char* session,
                                          uint16_t session_size);

JSTATUS SECAddOIDCProvider(void*, void*, const char* issuer, const char* client_id,
                           const char* client_secret, const char* scope, uint16_t, uint16_t, void*,
                           void*) {
  JURIX_FAULT_POINT();
  if (!issuer || !*issuer || !client_id || !*client_id || !client_secret) return JERR_BAD_ARGUMENT;
  using jurix::charset::arg_to_utf8;
  jurix::oidc::add_provider({arg_to_utf8(issuer), arg_to_utf8(client_id), arg_to_utf8(client_secret),
                             arg_to_utf8(scope)});
  return JERR_OK;
}

JSTATUS OIDCValidateLogoutToken(const char* token, const char* provider_url, const char* client_id,
                                int32_t* token_status, char* subject, uint16_t subject_size,
                                char* session, uint16_t session_size) {
  if (token_status) *token_status = 0;
  JURIX_FAULT_POINT();
  if (!token || !provider_url || !client_id || !token_status) return JERR_BAD_ARGUMENT;
  using jurix::charset::arg_to_utf8;
  auto verdict = jurix::oidc::validate_logout_token(arg_to_utf8(token), arg_to_utf8(provider_url),
                                                    arg_to_utf8(client_id));
  if (!verdict) return verdict.error().status;
  if (!verdict->valid) return JERR_OK;
  *token_status = 1;
  if (subject && subject_size > 0) jurix::charset::write_jmbcs(verdict->sub, subject, subject_size);
  if (session && session_size > 0) jurix::charset::write_jmbcs(verdict->sid, session, session_size);
  return JERR_OK;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&SECAddOIDCProvider), JURIX_SEC_ADD_OIDC_PROVIDER>);
static_assert(std::is_same_v<decltype(&OIDCValidateLogoutToken), JURIX_OIDC_VALIDATE_LOGOUT_TOKEN>);
