#pragma once
// Errors inside the stand-in are values: a status that the C interface answers as it is, and a
// detail text for the administrator's tool and the console. Nothing throws across the C boundary.

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "jurixlib.h"

namespace jurix {

struct CoreError {
  JSTATUS status = JERR_BAD_ARGUMENT;
  std::string message;  // what went wrong, for people; may be empty

  CoreError() = default;
  CoreError(JSTATUS s, std::string m = {}) : status(s), message(std::move(m)) {}
};

template <class T>
using Result = tl::expected<T, CoreError>;

inline tl::unexpected<CoreError> fail(JSTATUS status, std::string message = {}) {
  return tl::unexpected<CoreError>(CoreError(status, std::move(message)));
}

// The status of a result, 0 for success.
template <class T>
JSTATUS status_of(const Result<T>& r) {
  return r ? JSTATUS{0} : r.error().status;
}

}  // namespace jurix
