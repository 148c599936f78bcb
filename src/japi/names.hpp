#pragma once
// Hierarchical names: parsing a distinguished name into its components, reading the organisation
// and common name, and abbreviating a name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "japi/japi.hpp"
#include "jurixlib.h"

namespace tovek::japi::names {

inline constexpr std::string_view LOG_TARGET = "tovek::japi::names";

// A parsed name: its platform text and the platform's record of its components. The record's
// pointers point into the text, so the text lives on the heap (its address survives a move) and
// the value cannot be copied.
class ParsedDn {
 public:
  ParsedDn(std::unique_ptr<char[]> text, size_t size, const JDNCOMPONENTS& components)
      : text_(std::move(text)), size_(size), components_(components) {}
  ParsedDn(ParsedDn&&) noexcept = default;
  ParsedDn& operator=(ParsedDn&&) noexcept = default;
  ParsedDn(const ParsedDn&) = delete;
  ParsedDn& operator=(const ParsedDn&) = delete;

  const char* text() const { return text_.get(); }
  size_t size() const { return size_; }  // the NUL included
  const JDNCOMPONENTS& components() const { return components_; }

 private:
  std::unique_ptr<char[]> text_;
  size_t size_;
  JDNCOMPONENTS components_;
};

JResult<ParsedDn> parse_dn(std::string_view name);
// The organisation (respectively common name) as UTF-8, or none when it is absent or cannot be
// converted.
std::optional<std::string> org_to_jmbcs(const ParsedDn& dn);
std::optional<std::string> cn_to_jmbcs(const ParsedDn& dn);
JResult<std::string> abbreviate_name(std::string_view name);

}  // namespace tovek::japi::names
