#pragma once
// Routes and error handlers (catchers).
//
// A route template is a path of segments and an optional query:
//   fixed segment      "names.jdb"
//   dynamic segment    "<key>"        one segment
//   trailing segments  "<path..>"     zero or more remaining segments (last only)
//   query              "?SAMLLogin", "?<return_url>", "?auth=true", "?SAMLLogout&<response..>"
//                      fixed words must be present; "<name>" names a field; "<name..>" takes every
//                      field the fixed words did not consume (last only)
// Paths are matched on segments: empty segments are dropped, fixed segments compare
// case-sensitively with the percent-decoded request segment, and a route without a query part
// matches any query. Fixed query words compare with the form-decoded pieces of the query.
//
// The default rank of a route without an explicit one is 3 - 4P - Q on its mounted template, with
// P = 3 for a path of fixed segments only ("/" too), 2 for a mixed path, 1 for dynamic segments
// only, and Q = 0 without a query, 3 for fixed words only, 2 for a mixed query, 1 for dynamic parts
// only: -12 to -1. Lower ranks are tried first; equal ranks in registration order.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "web/method.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/task.hpp"

namespace tovek::web {

class Request;

using Handler = std::function<Task<Outcome<Response>>(Request&)>;
// An error handler answers for `status`. A catcher that does not succeed falls back to the 500
// catcher, and that one to the framework's default answer.
using Catcher = std::function<Task<Outcome<Response>>(Status status, Request&)>;

// Members have initializers, so that designated initializers may leave any of them out.
struct Route {
  std::string name{};
  Method method = Method::Get;
  std::string uri{};                    // the template, relative to the mount base
  std::optional<int> rank{};            // none: the default rank
  std::optional<std::string> format{};  // request Content-Type (type/subtype, no parameters) to accept
  Handler handler{};
};

// A parsed template.
struct Segment {
  enum class Kind : unsigned char { Fixed, Dynamic, Trailing };
  Kind kind;
  std::string text;  // the fixed text (decoded) or the parameter name
};
struct QueryPart {
  enum class Kind : unsigned char { Fixed, Dynamic, Trailing };
  Kind kind;
  std::string text;  // the fixed word (decoded) or the field name
};
struct RouteTemplate {
  std::vector<Segment> path;
  std::optional<std::vector<QueryPart>> query;  // none: no query part
  std::string to_string() const;
};

// Parses a template ("/<kind>/<path..>?auth=true"). Errors: a segment with '<' not a whole
// parameter, a trailing part not last, an empty or repeated parameter name, invalid escapes.
Expected<RouteTemplate, std::string> parse_route_template(std::string_view uri);
// The template of `uri` mounted at `base` ("/" under "/login" is "/login").
std::string join_mount(std::string_view base, std::string_view uri);
// Checks a mount base: it must start with '/' and hold no parameters; a query is dropped (the
// answer tells whether it was). Errors as texts.
struct MountBase {
  std::string path;
  bool dropped_query = false;
};
Expected<MountBase, std::string> check_mount_base(std::string_view base);
// 3 - 4P - Q, as above.
int default_rank(const RouteTemplate& t);

}  // namespace tovek::web
