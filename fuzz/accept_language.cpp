// The Accept-Language field: entries with weights, blanks anywhere, language identifiers checked
// and normalised, highest weight first.
//
// Properties: every answer is a normalised identifier, so the answers joined by ',' read back as
// the same list in the same order.

#include <string>

#include "fuzz_support.hpp"
#include "web/request.hpp"

namespace {

std::vector<std::string> languages(std::string_view field) {
  using namespace tovek::web;
  return Request::make(Method::Get, "/", {{"Host", "h"}, {"Accept-Language", std::string(field)}}).accept_languages();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A field value longer than this is no request the listener reads (its header limit is 32 KiB).
  if (size > 32 * 1024) return 0;
  auto first = languages(tovek::fuzz::text(data, size));
  std::string joined;
  for (const auto& l : first) {
    FUZZ_CHECK(!l.empty() && l.find_first_of(",; \t") == std::string::npos);
    if (!joined.empty()) joined += ',';
    joined += l;
  }
  FUZZ_CHECK(languages(joined) == first);
  return 0;
}
