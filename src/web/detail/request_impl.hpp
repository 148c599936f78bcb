#pragma once
// The inside of a Request. Includes Beast: only for the .cpp files of the web layer.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "web/request.hpp"

namespace tovek::web {

struct RouteEntry;

struct Request::Impl {
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  Message msg;
  Method method = Method::Get;
  bool truncated = false;
  std::optional<std::string> absolute_authority;  // the authority of an absolute-form target
  // Request::host() once parsed: the host whitelist and the routes ask for it again.
  mutable std::optional<std::optional<Host>> host;
  Peer peer;

  const Settings* settings = nullptr;
  const SharedState* state = nullptr;
  const CookieKey* key = nullptr;
  // The pipeline's, set when it takes the request (a handle of its own is a state to allocate).
  ShutdownHandle shutdown{nullptr};

  std::optional<CookieJar> jar;  // made on first use
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> locals;
  std::vector<std::function<Task<void>(Request&)>> deferred;

  // Routing: the raw segments of the current path and the route being tried.
  std::vector<std::string_view> segments;
  const RouteEntry* route = nullptr;

  std::string_view target() const { return {msg.target().data(), msg.target().size()}; }
  // Reads the target (normalising an absolute-form one) and the method from `msg`.
  void adopt_message();
  CookieJar& cookie_jar();
};

}  // namespace tovek::web
