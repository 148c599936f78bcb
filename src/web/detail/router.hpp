#pragma once
// The router: routes sorted by rank, matched against a request's method, path segments, fixed
// query words and content type; and the error-handler table.

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/route.hpp"

namespace tovek::web {

struct RouteEntry {
  Route route;
  std::string base;  // the mount base it was added under
  RouteTemplate tmpl;
  std::string full_uri;
  int rank = 0;
  std::optional<std::string> format;  // lower-cased media type
  std::size_t fixed_query_words = 0;
};

// The segments of a request path, split and decoded once: for the router, which compares its
// fixed segments with the decoded ones, and for the route's parameters. Its views point into the
// path it was given and into itself, so it stays where it was made.
class PathSegments {
 public:
  using Views = boost::container::small_vector<std::string_view, 8>;

  PathSegments() = default;
  PathSegments(const PathSegments&) = delete;
  PathSegments& operator=(const PathSegments&) = delete;

  // Splits `raw_path` (which must outlive the segments) and decodes each segment.
  void assign(std::string_view raw_path);
  void clear();

  // The segments as sent, empty ones dropped.
  std::span<const std::string_view> raw() const { return raw_; }
  // Each raw segment by decode_segment (the raw one itself when it holds nothing to decode).
  // Empty when some segment does not decode.
  std::span<const std::string_view> decoded() const { return decoded_; }
  // Every segment decodes; no route matches a path where one does not.
  bool valid() const { return valid_; }

 private:
  Views raw_;
  Views decoded_;
  std::string text_;  // the decoded segments that are not their raw selves
  bool valid_ = true;
};

// What the router needs to know of a request (filled once per routing pass).
struct RouteQuery {
  Method method;
  const PathSegments& path;
  std::optional<std::string_view> raw_query;
  std::optional<std::string_view> content_type;
};

class Router {
 public:
  // Parses and keeps one route under `base`, after every route of its rank or a lower one; a
  // template error is kept for finish().
  void add(std::string_view base, Route route);
  // Refuses collisions and template errors.
  Expected<void, std::string> finish();

  // The candidates of a request in trial order: by rank, then in the order added, every route
  // whose method, path, fixed query words and format the request matches; the GET routes for a
  // HEAD that has none of its own. None for a path that does not decode.
  using Candidates = boost::container::small_vector<const RouteEntry*, 8>;
  void match(const RouteQuery& q, Candidates& out) const;

  // In trial order: by rank, then in the order added.
  const std::vector<RouteEntry>& entries() const { return entries_; }

 private:
  // What a match looks at first of each entry, one for each in the same place: a request is held
  // against a few bytes per route, and only the routes it may match are read whole.
  struct Probe {
    bool trailing;          // the template ends in a trailing part
    std::size_t fixed_len;  // its segments before that part
  };

  // The routes a request may match, by its method and its first segment, each list in trial
  // order: a request is held only against those and reads no other route's probe.
  using Positions = std::vector<std::uint32_t>;  // in entries_
  struct ByFirst {
    std::string first;  // a fixed first segment, decoded
    Positions routes;   // the routes that begin with it, and those that begin with a parameter
  };
  struct MethodRoutes {
    Positions no_segments;         // for a path of none: "/" and those that begin with a trailing part
    Positions parameter_first;     // for a first segment that no route names
    std::vector<ByFirst> by_first;  // sorted by `first`
  };
  static constexpr std::size_t kMethods = static_cast<std::size_t>(Method::Other) + 1;
  void index();

  std::vector<RouteEntry> entries_;
  std::vector<Probe> probes_;
  std::array<MethodRoutes, kMethods> index_{};
  std::vector<std::string> errors_;
};

// Two templates (with the same method, rank and overlapping formats) collide when some request
// path can match both. Queries never tell routes apart, since a request may carry any query.
bool paths_collide(const RouteTemplate& a, const RouteTemplate& b);

}  // namespace tovek::web
