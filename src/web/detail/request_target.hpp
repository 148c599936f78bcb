#pragma once
// The forms a request target may take on this server. Routing, the access log and the HTTPS
// redirect read the target as a path and a query, so only the forms that are one (or name one) are
// taken: origin-form "/path?query" for every method, absolute-form "http://host/path?query" (what
// a client sends through a proxy), and "*" for OPTIONS. Anything else, the authority-form of a
// CONNECT and targets such as "@evil.example/x" included, is answered 400 before it is routed.

#include <optional>
#include <string>
#include <string_view>

#include "web/method.hpp"

namespace tovek::web {

enum class TargetForm { Origin, Absolute, Asterisk };

struct RequestTarget {
  TargetForm form = TargetForm::Origin;
  // Absolute-form only: the authority ("host" or "host:port") as sent, which names the host in
  // place of the Host field.
  std::string authority;
  // Absolute-form only: the path and query to route on, escapes kept ("/" when it has no path).
  // The other forms route on the target itself.
  std::string origin;
};

// The target's form and what it routes on; none for a target in no accepted form. An absolute
// form must use the scheme http or https (any case), name a host and carry no user information.
// An origin-form target may not hold a fragment ('#').
std::optional<RequestTarget> parse_request_target(Method method, std::string_view target);

}  // namespace tovek::web
