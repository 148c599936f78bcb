#include "web/detail/router.hpp"

#include <algorithm>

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

bool segment_equals(std::string_view raw, const std::string& fixed) {
  if (!needs_decoding(raw)) return raw == fixed;
  auto d = decode_segment(raw);
  return d && *d == fixed;
}

}  // namespace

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
  entries_.insert(at, std::move(e));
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

void Router::match(const RouteQuery& q, Match& out) const {
  out.candidates.clear();
  out.segments = split_path(q.raw_path);
  out.valid_path = true;
  for (std::string_view s : out.segments) {
    if (needs_decoding(s) && !decode_segment(s)) {
      out.valid_path = false;
      return;
    }
  }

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

  auto try_method = [&](Method m) {
    for (const RouteEntry& e : entries_) {
      if (e.route.method != m) continue;
      const auto& path = e.tmpl.path;
      const auto& segs = out.segments;
      bool trailing = !path.empty() && path.back().kind == Segment::Kind::Trailing;
      std::size_t fixed_len = trailing ? path.size() - 1 : path.size();
      if (trailing ? segs.size() < fixed_len : segs.size() != fixed_len) continue;
      bool ok = true;
      for (std::size_t i = 0; i < fixed_len && ok; ++i)
        if (path[i].kind == Segment::Kind::Fixed) ok = segment_equals(segs[i], path[i].text);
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
      out.candidates.push_back(&e);
    }
  };
  try_method(q.method);
  // HEAD falls back to the GET routes when no route of its own matches; its body is dropped later.
  if (q.method == Method::Head && out.candidates.empty()) try_method(Method::Get);
}

}  // namespace tovek::web
