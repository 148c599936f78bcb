/*
 * Repairs invalid UTF-8 and then lower-cases the text with ICU; when ICU fails, the repaired text
 * comes back with its case unchanged, so callers have no error to handle.
 */
#include "pelmar/lower_case.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "util/utf8.hpp"

namespace tovek::pelmar {

std::string lower_case(std::string_view input) {
  const std::string text = utf8::valid(input) ? std::string(input) : utf8::lossy(input);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return text;
  // Lower-casing grows a text by at most a factor of three (and usually not at all).
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    // ICU functions return at once when the status they are handed is already a failure, so
    // without this reset the second try, now with the exact size plus a NUL, would do nothing.
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace tovek::pelmar
