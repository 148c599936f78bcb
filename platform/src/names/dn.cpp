/*
 * Parses hierarchical names into views of the caller's text and derives the abbreviated form and
 * the common name from the result. The name is split at slashes, and the first component decides
 * the form: with a tag the whole name must be tagged, without one no component may be. The views
 * in a Dn are valid only as long as the text that was parsed.
 */
#include "names/dn.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/charset.hpp"
#include "names/codes.hpp"

namespace jurix::names {
namespace {

enum class Tag { none, cn, ou, o, c, unknown };

// The tag of one component and its value; a component without '=' has no tag.
Tag split_tag(std::string_view part, std::string_view& value) {
  // Only the first '=' separates, so a value may contain more of them. A part that begins with '='
  // has an empty tag and counts as unknown, not as untagged.
  const size_t eq = part.find('=');
  if (eq == std::string_view::npos) {
    value = part;
    return Tag::none;
  }
  value = part.substr(eq + 1);
  const std::string_view tag = part.substr(0, eq);
  if (charset::ascii_iequal(tag, "cn")) return Tag::cn;
  if (charset::ascii_iequal(tag, "ou")) return Tag::ou;
  if (charset::ascii_iequal(tag, "o")) return Tag::o;
  if (charset::ascii_iequal(tag, "c")) return Tag::c;
  return Tag::unknown;
}

// Empty components are kept, so a leading, trailing or doubled slash shows up as an empty part
// that parse refuses.
std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool looks_like_country(std::string_view v) {
  return v.size() == 2 && std::isalpha(static_cast<unsigned char>(v[0])) &&
         std::isalpha(static_cast<unsigned char>(v[1]));
}

CoreError not_a_name(std::string_view name, std::string_view why) {
  return CoreError(kNotAName, fmt::format("'{}' is not a name: {}", charset::to_utf8(name), why));
}

Result<Dn> parse_canonical(std::string_view name, const std::vector<std::string_view>& parts) {
  // Tags must come from the most specific to the least: CN, OU..., O, C.
  Dn dn;
  dn.canonical = true;
  int rank = 0;  // 1 cn, 2 ou, 3 o, 4 c
  for (std::string_view part : parts) {
    std::string_view value;
    const Tag tag = split_tag(part, value);
    if (value.empty()) return tl::unexpected(not_a_name(name, "a component has no value"));
    int r = 0;
    switch (tag) {
      case Tag::cn: r = 1; dn.cn = value; break;
      case Tag::ou:
        r = 2;
        if (dn.ou.size() == kMaxOrgUnits)
          return tl::unexpected(not_a_name(name, "more than four OU components"));
        dn.ou.push_back(value);
        break;
      case Tag::o: r = 3; dn.o = value; break;
      case Tag::c: r = 4; dn.c = value; break;
      case Tag::none: return tl::unexpected(not_a_name(name, "a component has no tag"));
      case Tag::unknown: return tl::unexpected(not_a_name(name, "unknown component tag"));
    }
    // The rank may not fall, and only OU may repeat it. CN/OU/OU/O gives 1, 2, 2, 3 and passes; O
    // before OU gives 3, then 2 and is refused.
    if (r < rank || (r == rank && r != 2))
      return tl::unexpected(not_a_name(name, "components out of order or repeated"));
    rank = r;
  }
  return dn;
}

}  // namespace

Result<Dn> parse(std::string_view name) {
  if (name.empty()) return tl::unexpected(not_a_name(name, "empty"));
  const std::vector<std::string_view> parts = split(name);
  for (std::string_view p : parts)
    if (p.empty()) return tl::unexpected(not_a_name(name, "empty component"));

  std::string_view first_value;
  if (split_tag(parts.front(), first_value) != Tag::none) return parse_canonical(name, parts);

  // Abbreviated: the first part is the common name, the last the organisation, or the country
  // when it has two letters and an organisation can stand before it.
  Dn dn;
  for (std::string_view p : parts)
    if (p.find('=') != std::string_view::npos)
      return tl::unexpected(not_a_name(name, "tagged component in an abbreviated name"));
  dn.cn = parts.front();
  size_t end = parts.size();
  // Jane Doe/Sales/Example/DE has four parts: DE becomes the country, Example the organisation,
  // and Sales is left as a unit. In Jane Doe/DE there are only two parts, so DE is the
  // organisation.
  if (end >= 3 && looks_like_country(parts.back())) dn.c = parts[--end];
  if (end >= 2) dn.o = parts[--end];
  for (size_t i = 1; i < end; ++i) {
    if (dn.ou.size() == kMaxOrgUnits)
      return tl::unexpected(not_a_name(name, "more than four OU components"));
    dn.ou.push_back(parts[i]);
  }
  return dn;
}

Result<std::string> abbreviate(std::string_view name) {
  auto dn = parse(name);
  if (!dn) return tl::unexpected(dn.error());
  // Returned unchanged, since an untagged name has nothing to drop.
  if (!dn->canonical) return std::string(name);
  std::string out;
  auto add = [&out](std::string_view v) {
    if (v.empty()) return;
    if (!out.empty()) out.push_back('/');
    out.append(v);
  };
  add(dn->cn);
  for (std::string_view u : dn->ou) add(u);
  add(dn->o);
  add(dn->c);
  return out;
}

// Returning a view is sound because cn points into the argument, not into the local Dn. A name
// without a CN, such as O=Example, comes back whole, as does one that fails to parse.
std::string_view common_name(std::string_view name) {
  auto dn = parse(name);
  if (!dn || dn->cn.empty()) return name;
  return dn->cn;
}

}  // namespace jurix::names
