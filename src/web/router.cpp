#include "web/detail/router.hpp"

#include <algorithm>

#include "util/path_segment.hpp"
#include "util/text.hpp"
#include "web/forms.hpp"
#include "web/uri.hpp"

namespace tovek::web {

namespace {

// A raw segment that needs decoding before it can be compared: escapes, non-ASCII bytes, controls.
bool needs_decoding(std::string_view raw) {
  for (unsigned char c : raw)
    if (c == '%' || c >= 0x80 || text::is_control(c)) return true;
  return false;
}

}  // namespace

void PathSegments::assign(std::string_view raw_path) {
  clear();
  for_each_piece(raw_path, '/', [&](std::string_view s) { raw_.push_back(s); });
  for (std::string_view s : raw_) {
    if (!needs_decoding(s)) {
      decoded_.push_back(s);
      continue;
    }
    // Room for every decoded segment at once, so that the views already taken stay put: none
    // decodes to more bytes than it has.
    if (text_.capacity() < raw_path.size()) text_.reserve(raw_path.size());
    const std::size_t at = text_.size();
    if (!path_segment::decode_append(s, text_)) {
      valid_ = false;
      decoded_.clear();
      return;
    }
    decoded_.push_back(std::string_view(text_).substr(at));
  }
}

void PathSegments::clear() {
  raw_.clear();
  decoded_.clear();
  text_.clear();
  valid_ = true;
}

void Router::add(std::string_view base, Route route) {
  RouteEntry e;
  e.base = std::string(base);
  e.full_uri = join_mount(base, route.uri);
  auto t = parse_route_template(e.full_uri);
  if (!t) {
    errors_.push_back(route.name + ": " + t.error());
    return;
  }
  e.tmpl = std::move(*t);
  e.rank = route.rank ? *route.rank : default_rank(e.tmpl);
  if (route.format) e.format = media_type(*route.format);
  if (e.tmpl.query)
    for (const auto& p : *e.tmpl.query) e.fixed_query_words += p.kind == QueryPart::Kind::Fixed;
  e.route = std::move(route);
  // Kept in trial order: by rank, and within a rank in the order added.
  auto at = std::upper_bound(entries_.begin(), entries_.end(), e.rank,
                             [](int rank, const RouteEntry& x) { return rank < x.rank; });
  const auto& path = e.tmpl.path;
  const bool trailing = !path.empty() && path.back().kind == Segment::Kind::Trailing;
  probes_.insert(probes_.begin() + (at - entries_.begin()),
                 {trailing, trailing ? path.size() - 1 : path.size()});
  entries_.insert(at, std::move(e));
  index();
}

void Router::index() {
  index_ = {};
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    MethodRoutes& m = index_[static_cast<std::size_t>(entries_[k].route.method)];
    const auto& path = entries_[k].tmpl.path;
    const auto pos = static_cast<std::uint32_t>(k);
    if (path.empty() || path.front().kind == Segment::Kind::Trailing) m.no_segments.push_back(pos);
    if (path.empty()) continue;
    if (path.front().kind != Segment::Kind::Fixed) {
      // Every list of the method tries it in its place.
      m.parameter_first.push_back(pos);
      for (ByFirst& b : m.by_first) b.routes.push_back(pos);
      continue;
    }
    auto at = std::lower_bound(m.by_first.begin(), m.by_first.end(), path.front().text,
                               [](const ByFirst& b, const std::string& t) { return b.first < t; });
    if (at == m.by_first.end() || at->first != path.front().text)
      at = m.by_first.insert(at, ByFirst{path.front().text, m.parameter_first});
    at->routes.push_back(pos);
  }
}

bool paths_collide(const RouteTemplate& a, const RouteTemplate& b) {
  const auto& x = a.path;
  const auto& y = b.path;
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i].kind == Segment::Kind::Trailing || y[i].kind == Segment::Kind::Trailing) return true;
    if (x[i].kind == Segment::Kind::Fixed && y[i].kind == Segment::Kind::Fixed && x[i].text != y[i].text) return false;
  }
  if (x.size() == y.size()) return true;
  // The longer one must end in a trailing part right at the end of the shorter one (zero segments).
  const auto& longer = x.size() > y.size() ? x : y;
  return longer.size() == n + 1 && longer[n].kind == Segment::Kind::Trailing;
}

Expected<void, std::string> Router::finish() {
  if (!errors_.empty()) return make_unexpected(errors_.front());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    for (std::size_t j = i + 1; j < entries_.size() && entries_[j].rank == entries_[i].rank; ++j) {
      const auto& a = entries_[i];
      const auto& b = entries_[j];
      if (a.route.method != b.route.method) continue;
      if (a.format && b.format && *a.format != *b.format) continue;
      if (paths_collide(a.tmpl, b.tmpl))
        return make_unexpected("routes " + a.route.name + " (" + a.full_uri + ") and " + b.route.name + " (" +
                               b.full_uri + ") collide: same method and rank " + std::to_string(a.rank));
    }
  }
  return {};
}

void Router::match(const RouteQuery& q, Candidates& out) const {
  out.clear();
  if (!q.path.valid()) return;
  const auto segs = q.path.decoded();

  // The form-decoded pieces of the query, made only when some route has fixed words.
  std::optional<std::vector<std::string>> pieces;
  auto query_has = [&](const std::string& word) {
    if (!pieces) {
      pieces.emplace();
      for (std::string_view raw : split_query(q.raw_query.value_or(std::string_view{})))
        if (auto d = decode_form_component(raw)) pieces->push_back(std::move(*d));
    }
    return std::find(pieces->begin(), pieces->end(), word) != pieces->end();
  };

  std::optional<std::string> content_type;
  auto request_type = [&]() -> const std::string& {
    if (!content_type) content_type = q.content_type ? media_type(*q.content_type) : std::string();
    return *content_type;
  };

  // The routes of `m` whose first segment the path's may be, in trial order: that segment is
  // either a parameter or the path's own.
  auto routes_of = [&](Method m) -> const Positions& {
    const MethodRoutes& routes = index_[static_cast<std::size_t>(m)];
    if (segs.empty()) return routes.no_segments;
    auto at = std::lower_bound(routes.by_first.begin(), routes.by_first.end(), segs.front(),
                               [](const ByFirst& b, std::string_view first) { return b.first < first; });
    return at != routes.by_first.end() && at->first == segs.front() ? at->routes : routes.parameter_first;
  };

  auto try_method = [&](Method m) {
    for (const std::uint32_t k : routes_of(m)) {
      const Probe& probe = probes_[k];
      const std::size_t fixed_len = probe.fixed_len;
      if (probe.trailing ? segs.size() < fixed_len : segs.size() != fixed_len) continue;
      const RouteEntry& e = entries_[k];
      const auto& path = e.tmpl.path;
      bool ok = true;
      for (std::size_t i = 1; i < fixed_len && ok; ++i)
        if (path[i].kind == Segment::Kind::Fixed) ok = segs[i] == path[i].text;
      if (!ok) continue;
      if (e.fixed_query_words) {
        for (const auto& part : *e.tmpl.query)
          if (part.kind == QueryPart::Kind::Fixed && !query_has(part.text)) {
            ok = false;
            break;
          }
        if (!ok) continue;
      }
      if (e.format && request_type() != *e.format) continue;
      out.push_back(&e);
    }
  };
  try_method(q.method);
  // HEAD falls back to the GET routes when no route of its own matches; its body is dropped later.
  if (q.method == Method::Head && out.empty()) try_method(Method::Get);
}

}  // namespace tovek::web
