#pragma once
// Hierarchical names. A name comes in two forms:
//
//   canonical    CN=Jane Doe/OU=Sales/O=Example/C=DE   (every component tagged)
//   abbreviated  Jane Doe/Sales/Example/DE             (the tags dropped)
//
// and a flat name ("Jane Doe") has one untagged component only. Parsing works on the bytes as
// they are: the separators are ASCII, which the platform character set leaves alone, so the
// component views point straight into the caller's text, as the platform's record demands.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jurix::names {

inline constexpr size_t kMaxOrgUnits = 4;

struct Dn {
  bool canonical = false;          // written with tags
  std::string_view cn;             // empty when absent
  std::vector<std::string_view> ou;  // most specific first
  std::string_view o;
  std::string_view c;
};

// The components of `name`. An empty name, an empty component, a tag this library does not know
// (only CN, OU, O and C are), a tag given twice or out of order is refused with kNotAName.
Result<Dn> parse(std::string_view name);

// The abbreviated form: the values of a canonical name joined with "/"; an abbreviated or flat
// name is answered as it is (after the check that it parses).
Result<std::string> abbreviate(std::string_view name);

// The value of the common name for index keys: the CN of a name that parses, else the name.
std::string_view common_name(std::string_view name);

}  // namespace jurix::names
