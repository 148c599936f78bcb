/*
 * Looks up the two entry points through the loader on first use and keeps the outcome, real or
 * replacement, for the rest of the process.
 */
#include "japi/dyn/oidc.hpp"

#include "japi/dyn/loader.hpp"
#include "log/log.hpp"

namespace tovek::japi::dynamic::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::japi::dynamic::oidc";

JSTATUS missing_add_oidc_provider(void*, void*, const char*, const char*, const char*, const char*,
                                  uint16_t, uint16_t, void*, void*) {
  return JERR_MISSING_ENTRY;
}

JSTATUS missing_validate_logout_token(const char*, const char*, const char*, int32_t* token_status,
                                      char*, uint16_t, char*, uint16_t) {
  // Gives a caller that reads the token status despite the error a defined value; the two text
  // buffers stay untouched.
  if (token_status != nullptr) *token_status = 0;
  return JERR_MISSING_ENTRY;
}

// The cast checks nothing, so Fn must match the real signature of the entry point.
template <class Fn>
Fn resolve(const char* name, Fn replacement) {
  auto address = loader::get_symbol("jurixlib", name);
  if (address) return reinterpret_cast<Fn>(*address);
  TLOG_WARN(LOG_TARGET, "{} not found, backchannel logout is unavailable on this version of Pelmar.",
            name);
  TLOG_DEBUG(LOG_TARGET, "{} not found: {}", name, address.error().report());
  return replacement;
}

}  // namespace

JURIX_SEC_ADD_OIDC_PROVIDER SEC_ADD_OIDC_PROVIDER() {
  // The static runs resolve once, even with several threads, so the warning appears at most once
  // for this entry point.
  static const JURIX_SEC_ADD_OIDC_PROVIDER entry =
      resolve<JURIX_SEC_ADD_OIDC_PROVIDER>("SECAddOIDCProvider", &missing_add_oidc_provider);
  return entry;
}

JURIX_OIDC_VALIDATE_LOGOUT_TOKEN OIDC_VALIDATE_LOGOUT_TOKEN() {
  static const JURIX_OIDC_VALIDATE_LOGOUT_TOKEN entry = resolve<JURIX_OIDC_VALIDATE_LOGOUT_TOKEN>(
      "OIDCValidateLogoutToken", &missing_validate_logout_token);
  return entry;
}

}  // namespace tovek::japi::dynamic::oidc
