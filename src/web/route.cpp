/*
 * Turns the text of a route into the form the router matches on, and ranks it. Router::add in
 * router.cpp joins the mount base and the route's URI first and parses the joined text, so a
 * template always covers the full path; the default rank is taken from that template when the
 * route names none. Nothing here keeps state between calls, and bad input comes back as an error
 * text.
 */
#include "web/route.hpp"

#include <algorithm>

#include "web/uri.hpp"

namespace tovek::web {

namespace {

// ASCII only and independent of the locale; a leading digit is allowed and an empty name is
// refused.
bool valid_param_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// "<name>" -> (name, false); "<name..>" -> (name, true); none when not a parameter.
struct Param {
  std::string_view name;
  bool trailing;
};
// Three outcomes: an error, an empty optional for fixed text, or a parameter. The name is a view
// into `piece`, so callers copy it to keep it.
Expected<std::optional<Param>, std::string> read_param(std::string_view piece) {
  bool opens = piece.find('<') != std::string_view::npos;
  bool closes = piece.find('>') != std::string_view::npos;
  if (!opens && !closes) return std::optional<Param>{};
  // The size test refuses "<>". The search inside the outer brackets refuses "<a><b>", which
  // begins and ends like a parameter.
  if (piece.size() < 3 || piece.front() != '<' || piece.back() != '>' ||
      piece.substr(1, piece.size() - 2).find_first_of("<>") != std::string_view::npos)
    return make_unexpected("'" + std::string(piece) + "' is not a whole parameter");
  std::string_view inner = piece.substr(1, piece.size() - 2);
  // With "<..>" the inner text is just "..", too short to count as trailing, so it is taken as a
  // name and refused for its dots.
  bool trailing = inner.size() > 2 && inner.substr(inner.size() - 2) == "..";
  if (trailing) inner.remove_suffix(2);
  if (!valid_param_name(inner)) return make_unexpected("invalid parameter name in '" + std::string(piece) + "'");
  return std::optional<Param>(Param{inner, trailing});
}

}  // namespace

Expected<RouteTemplate, std::string> parse_route_template(std::string_view uri) {
  if (uri.empty() || uri.front() != '/') return make_unexpected("route '" + std::string(uri) + "' must start with '/'");
  RouteTemplate t;
  std::vector<std::string> names;
  // Path and query share this list, so "/<id>?<id>" is refused as a repeated name.
  auto add_name = [&](std::string_view n) -> bool {
    if (std::find(names.begin(), names.end(), n) != names.end()) return false;
    names.emplace_back(n);
    return true;
  };
  // The first '?' splits the URI. Without one, `q` is npos and substr takes the whole text as the
  // path.
  std::size_t q = uri.find('?');
  std::string_view path = uri.substr(0, q);
  for (std::string_view raw : split_path(path)) {
    if (!t.path.empty() && t.path.back().kind == Segment::Kind::Trailing)
      return make_unexpected("route '" + std::string(uri) + "': a trailing parameter must be the last segment");
    // Brackets are looked for before decoding, so an escaped one does not open a parameter.
    auto p = read_param(raw);
    if (!p) return make_unexpected("route '" + std::string(uri) + "': " + p.error());
    if (*p) {
      if (!add_name((*p)->name)) return make_unexpected("route '" + std::string(uri) + "': repeated parameter name");
      t.path.push_back({(*p)->trailing ? Segment::Kind::Trailing : Segment::Kind::Dynamic, std::string((*p)->name)});
    } else {
      auto text = decode_segment(raw);
      if (!text) return make_unexpected("route '" + std::string(uri) + "': invalid segment '" + std::string(raw) + "'");
      t.path.push_back({Segment::Kind::Fixed, std::move(*text)});
    }
  }
  if (q != std::string_view::npos) {
    std::vector<QueryPart> parts;
    for (std::string_view raw : split_query(uri.substr(q + 1))) {
      if (!parts.empty() && parts.back().kind == QueryPart::Kind::Trailing)
        return make_unexpected("route '" + std::string(uri) + "': a trailing query parameter must be last");
      auto p = read_param(raw);
      if (!p) return make_unexpected("route '" + std::string(uri) + "': " + p.error());
      if (*p) {
        if (!add_name((*p)->name)) return make_unexpected("route '" + std::string(uri) + "': repeated parameter name");
        parts.push_back({(*p)->trailing ? QueryPart::Kind::Trailing : QueryPart::Kind::Dynamic, std::string((*p)->name)});
      } else {
        // Form decoding, as Router::match does with the pieces of a request's query; the two must
        // agree for fixed words to compare equal.
        auto text = decode_form_component(raw);
        if (!text) return make_unexpected("route '" + std::string(uri) + "': invalid query word '" + std::string(raw) + "'");
        parts.push_back({QueryPart::Kind::Fixed, std::move(*text)});
      }
    }
    // A '?' that yields no parts leaves `query` unset, so the route ranks as one without a query.
    if (!parts.empty()) t.query = std::move(parts);
  }
  return t;
}

// Fixed texts go out as stored, decoded and not escaped again. An empty path gives "/".
std::string RouteTemplate::to_string() const {
  std::string out;
  for (const auto& s : path) {
    out += '/';
    switch (s.kind) {
      case Segment::Kind::Fixed: out += s.text; break;
      case Segment::Kind::Dynamic: out += "<" + s.text + ">"; break;
      case Segment::Kind::Trailing: out += "<" + s.text + "..>"; break;
    }
  }
  if (out.empty()) out = "/";
  if (query) {
    char sep = '?';
    for (const auto& p : *query) {
      out += sep;
      sep = '&';
      switch (p.kind) {
        case QueryPart::Kind::Fixed: out += p.text; break;
        case QueryPart::Kind::Dynamic: out += "<" + p.text + ">"; break;
        case QueryPart::Kind::Trailing: out += "<" + p.text + "..>"; break;
      }
    }
  }
  return out;
}

// Trailing slashes of the base go first, so "/a/" and "/b" give "/a/b", and a base of "/" leaves
// the URI unchanged.
std::string join_mount(std::string_view base, std::string_view uri) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (uri.empty()) uri = "/";
  if (base.empty()) return std::string(uri);
  // "/" under "/login" is "/login" itself; "/?q" under "/login" is "/login?q".
  if (uri == "/" || uri.substr(0, 2) == "/?") return std::string(base) + std::string(uri.substr(1));
  return std::string(base) + std::string(uri);
}

Expected<MountBase, std::string> check_mount_base(std::string_view base) {
  if (base.empty() || base.front() != '/') return make_unexpected("mount base '" + std::string(base) + "' must start with '/'");
  MountBase m;
  std::size_t q = base.find('?');
  if (q != std::string_view::npos) {
    m.dropped_query = true;
    // Cut before the checks, so brackets in the dropped query cause no error.
    base = base.substr(0, q);
  }
  for (std::string_view raw : split_path(base)) {
    if (raw.find_first_of("<>") != std::string_view::npos)
      return make_unexpected("mount base '" + std::string(base) + "' cannot hold parameters");
    // Decoded only as a test. The path keeps its escapes, since parse_route_template decodes what
    // join_mount builds.
    if (!decode_segment(raw)) return make_unexpected("mount base '" + std::string(base) + "' has an invalid segment");
  }
  m.path = std::string(base);
  return m;
}

// The factor 4 exceeds the largest query value, 3, so the path decides first: "/a/b" gets 3 - 12 -
// 0 = -9 and goes before "/a/<b>?x" with 3 - 8 - 3 = -8.
int default_rank(const RouteTemplate& t) {
  // With neither flag set the result is 3, which ranks the empty path of "/" as fixed.
  auto kind_of = [](bool any_fixed, bool any_dynamic) { return any_fixed && any_dynamic ? 2 : (any_dynamic ? 1 : 3); };
  bool pf = false, pd = false;
  // Each segment sets one of the two flags; a trailing one counts as dynamic.
  for (const auto& s : t.path) (s.kind == Segment::Kind::Fixed ? pf : pd) = true;
  int p = kind_of(pf, pd);
  int q = 0;
  if (t.query && !t.query->empty()) {
    bool qf = false, qd = false;
    for (const auto& part : *t.query) (part.kind == QueryPart::Kind::Fixed ? qf : qd) = true;
    q = kind_of(qf, qd);
  }
  return 3 - 4 * p - q;
}

}  // namespace tovek::web
