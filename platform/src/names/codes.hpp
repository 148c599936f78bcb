#pragma once
// Statuses of the name services (texts registered in api.cpp).

#include "jurixlib.h"

namespace jurix::names {

inline constexpr JSTATUS kNotAName = 0x0401;         // the text is not a hierarchical name
inline constexpr JSTATUS kRemoteLookup = 0x0402;     // a lookup on a server other than this one
inline constexpr JSTATUS kNoDirectory = 0x0403;      // the directory database cannot be opened
inline constexpr JSTATUS kResultTooLarge = 0x0404;   // a lookup result past the block size limit
inline constexpr JSTATUS kDirectoryIo = 0x0405;      // the directory's name index failed

}  // namespace jurix::names
