#pragma once
// The two platform entry points of back-channel logout. Older platform versions lack them; then a
// warning says so once and a replacement answers 0xffff to every call, so callers call
// unconditionally.

#include "jurixlib.h"

namespace tovek::japi::dynamic::oidc {

JURIX_SEC_ADD_OIDC_PROVIDER SEC_ADD_OIDC_PROVIDER();
JURIX_OIDC_VALIDATE_LOGOUT_TOKEN OIDC_VALIDATE_LOGOUT_TOKEN();

}  // namespace tovek::japi::dynamic::oidc
