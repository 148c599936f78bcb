#pragma once
// Request: one HTTP request on its way through hooks, routes, error handlers and response hooks.
// It lives for the whole pipeline, across forwards, and carries what the guards need: the matched
// route's parameters, the query, the body (read before routing, bounded), the cookie jar, the
// request-local cache, the application's shared state and the shutdown handle.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "web/cookies.hpp"
#include "web/forms.hpp"
#include "web/method.hpp"
#include "web/outcome.hpp"
#include "web/shutdown.hpp"
#include "web/state.hpp"
#include "web/task.hpp"
#include "web/uri.hpp"

namespace tovek::web {

struct Settings;

// What a request learned of its connection.
struct Peer {
  std::string address = "-";  // the peer's IP address text, "-" when unknown
  std::uint16_t port = 0;
  bool tls = false;
};

class Request {
 public:
  struct Impl;

  // A request built in memory (tests, benchmarks): `target` is the origin-form path and query.
  static Request make(Method method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {}, Peer peer = {});
  explicit Request(std::unique_ptr<Impl> impl);
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  Method method() const;
  std::string_view method_text() const;  // as sent ("HEAD" for a HEAD served by GET routes)

  // The request target as sent (after a request hook's rewrite: the rewritten one).
  std::string_view target() const;
  std::string_view raw_path() const;              // the path part, still encoded
  std::optional<std::string_view> raw_query() const;  // after '?', none without '?'
  // Rewrites the target (request hooks only; routing uses the new one).
  void set_uri(std::string path_and_query);

  // Header fields of the request; names compare without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
  void for_each_header(const std::function<void(std::string_view, std::string_view)>& fn) const;

  // The body as read: at most the data-form limit plus one byte; truncated() tells that it was cut.
  std::string_view body() const;
  bool body_truncated() const;

  // The Host header (or the authority of an absolute-form target); none when absent or invalid.
  std::optional<Host> host() const;
  // The real-IP header when it holds an IP address, else the peer's address, else "-".
  std::string client_ip() const;
  const Peer& peer() const;
  bool is_tls() const;
  // TLS, or the trusted proxy header (Settings::proxy_proto_header) with the value "https".
  bool is_secure() const;
  // The Accept-Language entries as language identifiers, highest weight first; may be empty.
  std::vector<std::string> accept_languages() const;

  CookieJar& cookies();
  const CookieJar& cookies() const;

  // The request-local cache: one value per type for the request's life (shared across forwards).
  // local<T>(init) answers the value, made by init() the first time.
  template <class T, class Init>
  T& local(Init&& init) {
    std::shared_ptr<void>& slot = local_slot(std::type_index(typeid(T)));
    if (!slot) slot = std::make_shared<T>(std::forward<Init>(init)());
    return *static_cast<T*>(slot.get());
  }
  template <class T>
  T* local_if() const {
    return static_cast<T*>(local_find(std::type_index(typeid(T))));
  }

  // The application's object of type T, or null; it outlives the request.
  template <class T>
  T* state() const {
    const SharedState* s = shared_state();
    return s ? s->get<T>() : nullptr;
  }

  // Guards over the matched route. A parameter that cannot be decoded forwards 422.
  // A dynamic segment "<name>", percent-decoded.
  Outcome<std::string> param(std::string_view name) const;
  // The path's segments, each decoded, empty ones dropped, as the router matched them (every
  // segment of a routed request's path decodes); the views live as long as the request routes on
  // its path.
  std::span<const std::string_view> path_segments() const;
  // The segments taken by a trailing "<name..>", each decoded; the views live as long as the
  // request routes on its path.
  Outcome<std::span<const std::string_view>> segments(std::string_view name) const;
  // The same as a relative file path by the path-segment rule (util/path_segment.hpp), its
  // components joined by '/': ".." removes the last component gathered (never above the start),
  // "." is skipped; a refused segment forwards 422, as does one starting with '.' unless
  // `allow_dotfiles`.
  Outcome<std::string> segments_path(std::string_view name, bool allow_dotfiles = false) const;
  // A query field (first occurrence, form-decoded): none when absent, "" for "name=" or "name";
  // forward 422 when its value cannot be decoded.
  Outcome<std::optional<std::string>> query_value(std::string_view name) const;
  // Every query field that the route's fixed words did not consume ("_method" skipped); forward
  // 422 when the query cannot be decoded.
  Outcome<FormFields> query_fields() const;
  // The body as a form (see forms.hpp for the statuses).
  Outcome<FormFields> form() const;
  // The WebSocket guard: success for an HTTP/1.1 GET with Connection: upgrade, Upgrade: websocket, one
  // Sec-WebSocket-Version field of 13 and one Sec-WebSocket-Key field that is the base64 form of
  // 16 bytes; forward 400 otherwise, whose answer carries Sec-WebSocket-Version: 13 when the
  // request is an upgrade that names another version or none. Such a request whose body was over
  // the limit, and so not read to its end, is an error 413: what follows it on the connection is
  // no WebSocket.
  Outcome<std::monostate> websocket() const;

  // The name of the route being tried ("" outside routing).
  std::string_view route_name() const;

  ShutdownHandle shutdown() const;

  // A step to run after the handler or error handler has answered, before the cookie delta and the
  // response hooks; steps run in registration order even when routes forwarded or failed.
  void defer(std::function<Task<void>(Request&)> step);

  const Settings& settings() const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<void>& local_slot(std::type_index t);
  void* local_find(std::type_index t) const;
  const SharedState* shared_state() const;
  std::unique_ptr<Impl> impl_;
};

// The shared-state guard: the object of type T, or error 500 when the application has none.
template <class T>
struct State {
  static Outcome<T*> from_request(const Request& req) {
    if (T* p = req.state<T>()) return p;
    return error(Status{500});
  }
};

}  // namespace tovek::web
