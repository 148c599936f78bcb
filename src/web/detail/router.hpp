#pragma once
// The router: routes sorted by rank, matched against a request's method, path segments, fixed
// query words and content type; and the error-handler table.

#include <cstddef>
#include <optional>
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

// What the router needs to know of a request (filled once per routing pass).
struct RouteQuery {
  Method method;
  std::string_view raw_path;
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

  // The candidates of a request in trial order, and its raw path segments (when the path has a
  // segment that cannot be decoded, no route matches: `valid_path` is false).
  struct Match {
    std::vector<const RouteEntry*> candidates;
    std::vector<std::string_view> segments;
    bool valid_path = true;
  };
  void match(const RouteQuery& q, Match& out) const;

  // In trial order: by rank, then in the order added.
  const std::vector<RouteEntry>& entries() const { return entries_; }

 private:
  std::vector<RouteEntry> entries_;
  std::vector<std::string> errors_;
};

// Two templates (with the same method, rank and overlapping formats) collide when some request
// path can match both. Queries never tell routes apart, since a request may carry any query.
bool paths_collide(const RouteTemplate& a, const RouteTemplate& b);

}  // namespace tovek::web
