#pragma once
// Shared pieces of the store's C entry points.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/charset.hpp"
#include "core/error.hpp"
#include "core/handles.hpp"
#include "store/codes.hpp"
#include "store/objects.hpp"

namespace jurix::store::api {

// The database file behind a handle: JERR_BAD_HANDLE for a handle that is not a live database,
// kServerHandle for a server handle.
Result<std::shared_ptr<DbFile>> file_of(JHANDLE db);

// JMBCS bytes given by length, as UTF-8.
inline std::string from_jmbcs(const char* p, size_t n) {
  return p ? charset::to_utf8(std::string_view(p, n)) : std::string();
}

// The longest prefix of `utf8` of at most `max` bytes that ends on a character boundary.
size_t cut_at_boundary(std::string_view utf8, size_t max);

// Writes `utf8` as JMBCS with a NUL into a buffer of `size` bytes, or answers
// JERR_BUFFER_TOO_SMALL and writes nothing when it does not fit.
JSTATUS put_text(std::string_view utf8, char* buf, size_t size);

}  // namespace jurix::store::api
