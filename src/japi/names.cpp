/*
 * Parses distinguished names and turns parts of them into UTF-8. parse_dn keeps the translated
 * text together with the platform's component record, whose pointers refer into that text. The two
 * component readers share one bounds-checked helper, while abbreviate_name works on its own
 * without a parsed name.
 */
#include "japi/names.hpp"

#include <cstring>

#include "log/log.hpp"

namespace tovek::japi::names {
namespace {

// The component's text, when the pointer lies inside the parsed text: a record whose pointer
// or length leads outside it is a platform fault, and is read as an absent component.
std::optional<std::string> component(const ParsedDn& dn, const char* ptr, uint16_t length,
                                     std::string_view what, std::string_view length_name) {
  const char* begin = dn.text();
  const char* end = begin + dn.size();
  // The start is checked before the subtraction, so end - ptr cannot be negative. With a text of
  // 20 bytes and a pointer at offset 15, length 5 is accepted and length 6 is treated as absent.
  if (length == 0 || ptr == nullptr || ptr < begin || ptr > end ||
      static_cast<size_t>(end - ptr) < length) {
    TLOG_TRACE(LOG_TARGET, "Pointer to the {} is null or {}({}) is 0!", what, length_name, length);
    return std::nullopt;
  }
  auto text = jmbcs_to_string(ptr, length);
  if (!text) {
    TLOG_WARN(LOG_TARGET, "Error converting {} to JMBCS.", what);
    TLOG_DEBUG(LOG_TARGET, "Error converting {} to JMBCS: {}", what, text.error().text());
    return std::nullopt;
  }
  TLOG_TRACE(LOG_TARGET, "{}: {}.", what, *text);
  return std::move(*text);
}

}  // namespace

JResult<ParsedDn> parse_dn(std::string_view name) {
  const std::string translated = string_to_jmbcs(name);
  // The parse must run on this heap copy and not on the local string: the recorded pointers have
  // to stay valid after the return. The copied size includes the NUL.
  auto text = std::make_unique<char[]>(translated.size());
  std::memcpy(text.get(), translated.data(), translated.size());
  JDNCOMPONENTS components;
  std::memset(&components, 0, sizeof components);
  if (JSTATUS s = jurix_name_parse(0, nullptr, text.get(), &components, JURIX_DNCOMPONENTS_SIZE))
    return make_unexpected(
        JurixError::from_status(s).with_message("Could not parse DN: " + std::string(name)));
  return ParsedDn(std::move(text), translated.size(), components);
}

std::optional<std::string> org_to_jmbcs(const ParsedDn& dn) {
  return component(dn, dn.components().o, dn.components().o_length, "org", "OLength");
}

std::optional<std::string> cn_to_jmbcs(const ParsedDn& dn) {
  return component(dn, dn.components().cn, dn.components().cn_length, "cn", "CNLength");
}

JResult<std::string> abbreviate_name(std::string_view name) {
  const std::string translated = string_to_jmbcs(name);
  // No length is requested from the platform. The zero fill makes up for it: the whole array is
  // converted and the unused NULs at its end are dropped.
  char out[257] = {};
  if (JSTATUS s = jurix_name_abbreviate(0, nullptr, translated.c_str(), out, sizeof out, nullptr))
    return make_unexpected(
        JurixError::from_status(s).with_message("Could not abbreviate name: " + std::string(name)));
  return jmbcs_to_string(out, sizeof out);
}

}  // namespace tovek::japi::names
