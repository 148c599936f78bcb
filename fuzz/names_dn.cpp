// Hierarchical names in the stand-in: the parser of canonical and abbreviated names, the
// abbreviation, the common name, and the C entry points over them with output buffers of every
// size (the input's first byte).
//
// Properties: every component is a non-empty view into the name; the abbreviation of a canonical
// name is its values joined by '/'; the C entry points never write past the size they are given,
// and refuse with a status rather than cut a name short.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "jurixlib.h"
#include "names/dn.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint16_t out_size = data[0];
  std::string name(tovek::fuzz::text(data + 1, size - 1));
  std::string_view view = name;

  auto dn = jurix::names::parse(view);
  auto abbreviated = jurix::names::abbreviate(view);
  FUZZ_CHECK(dn.has_value() == abbreviated.has_value());
  if (dn) {
    std::vector<std::string_view> parts;
    if (!dn->cn.empty()) parts.push_back(dn->cn);
    parts.insert(parts.end(), dn->ou.begin(), dn->ou.end());
    if (!dn->o.empty()) parts.push_back(dn->o);
    if (!dn->c.empty()) parts.push_back(dn->c);
    FUZZ_CHECK(dn->ou.size() <= jurix::names::kMaxOrgUnits);
    std::string joined;
    for (std::string_view p : parts) {
      FUZZ_CHECK(!p.empty() && inside(p, view));
      if (!joined.empty()) joined += '/';
      joined += p;
    }
    if (dn->canonical) FUZZ_CHECK(*abbreviated == joined);
    FUZZ_CHECK(jurix::names::common_name(view) == (dn->cn.empty() ? view : dn->cn));
  }

  // The C entry points read a NUL-terminated text: the name up to its first NUL.
  const char* c_name = name.c_str();
  std::string_view c_view(c_name);
  JDNCOMPONENTS components;
  if (jurix_name_parse(0, nullptr, c_name, &components, sizeof components) == 0) {
    if (components.cn) FUZZ_CHECK(inside({components.cn, components.cn_length}, c_view));
    if (components.o) FUZZ_CHECK(inside({components.o, components.o_length}, c_view));
  }
  std::vector<char> out(out_size + 16, '\x5a');
  std::uint16_t length = 0;
  JSTATUS status = jurix_name_abbreviate(0, nullptr, c_name, out.data(), out_size, &length);
  for (std::size_t i = out_size; i < out.size(); ++i) FUZZ_CHECK(out[i] == '\x5a');
  if (status == 0) {
    auto expected = jurix::names::abbreviate(c_view);
    FUZZ_CHECK(expected && length < out_size && out[length] == '\0' && std::string_view(out.data(), length) == *expected);
  }
  return 0;
}
