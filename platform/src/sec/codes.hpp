#pragma once
// Statuses of the security services (texts registered in api.cpp).

#include "jurixlib.h"

namespace jurix::sec {

inline constexpr JSTATUS kNoKeyItem = 0x0501;    // the note has no key item of that name
inline constexpr JSTATUS kBadKey = 0x0502;       // the item holds no private key that parses
inline constexpr JSTATUS kKeyExport = 0x0503;    // the key could not be written as PEM
inline constexpr JSTATUS kIdpMode = 0x0504;      // an IdP context mode other than create/terminate

}  // namespace jurix::sec
