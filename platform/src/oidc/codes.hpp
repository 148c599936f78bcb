#pragma once
// Statuses of the OIDC services (texts registered in entry/oidc_entry.cpp).

#include "jurixlib.h"

namespace jurix::oidc {

// JERR_OIDC_NOT_CONFIGURED (jurixlib.h): no provider registered for that URL and client.
inline constexpr JSTATUS kProviderKeys = 0x0a01;  // the provider's key set could not be fetched

}  // namespace jurix::oidc
