#pragma once
// The inside of a Request. Includes Beast: only for the .cpp files of the web layer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "web/detail/request_message.hpp"
#include "web/detail/request_target.hpp"
#include "web/detail/router.hpp"
#include "web/request.hpp"
#include "web/uri.hpp"

namespace tovek::web {

// What a request takes from its head, each part read once: from the listener's check of the head
// (check_head, request_head.hpp) or, for a request made in memory, from what it is made of.
struct RequestHead {
  Method method = Method::Get;
  // The target's form and what it routes on. None only for a request made in memory with a target
  // in no form the listener takes, which is kept as it is.
  std::optional<RequestTarget> target;
  std::optional<Host> host_field;  // the host the Host field names; none without one
};

struct Request::Impl {
  Impl() {}  // not value-initialized: the message's arena is written before it is read

  RequestMessage msg;
  Method method = Method::Get;
  bool truncated = false;
  // Request::host(): the authority of an absolute-form target, else the Host field's host.
  std::optional<Host> host;
  Peer peer;

  const Settings* settings = nullptr;
  const SharedState* state = nullptr;
  const CookieKey* key = nullptr;
  // The pipeline's, set when it takes the request (a handle of its own is a state to allocate).
  ShutdownHandle shutdown{nullptr};

  std::optional<CookieJar> jar;  // made on first use
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> locals;
  std::vector<std::function<Task<void>(Request&)>> deferred;

  // Routing: the segments of the current path, the routes that match it and the one being tried.
  PathSegments segments;
  Router::Candidates candidates;
  const RouteEntry* route = nullptr;

  std::string_view target() const { return msg.target(); }
  // Takes what `head` says of `msg`: an absolute-form target is replaced by the path and query it
  // routes on, and names the host in place of the Host field.
  void adopt(RequestHead&& head);
  CookieJar& cookie_jar();
};

}  // namespace tovek::web
