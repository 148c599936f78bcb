#pragma once
// AuthenticatedSession: the request guard of a logged-in request and the handle on its session for
// the rest of the request. The guard resolves the request's session once (the encrypted "session"
// cookie, else the LTPA2 road) and keeps the result in the request's local cache, so every later
// guard of the same request gets the same session and at most one session is started per request.
//
// Guards set no cookies. A handle does its cookie work when it is destroyed: after logout() it
// removes the "session" cookie and the stored session; for a session started during the request
// (its stored nonce differs from the nonce the browser is taken to hold) it writes the cookie;
// otherwise it does nothing. The handle refers to its request, which must outlive it (a handle
// lives in a route or guard of that request).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/session/session_config.hpp"
#include "http/session/session_id.hpp"
#include "http/session/session_store.hpp"
#include "web/cookies.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http::session {

inline constexpr std::string_view SESSION_COOKIE = "session";

// The session a request resolved to: the cookie's content and the session's shared state.
struct Resolution {
  SessionID id;
  SharedSessionState state;
};

class AuthenticatedSession {
 public:
  // The guard: success with a new handle; forward 200 when the request has no valid session; error
  // 500 when the shared state lacks the session store or settings (nothing is read then).
  static web::Task<web::Outcome<AuthenticatedSession>> from_request(web::Request& req);

  // A handle on a session of `req` (the guard's, or a session start's with initial_nonce 1).
  AuthenticatedSession(web::Request& req, const SessionConfig* settings, StoreType* store,
                       SharedSessionState state, Uuid uuid,
                       uint64_t initial_nonce);
  ~AuthenticatedSession();  // the release step (see above)
  AuthenticatedSession(AuthenticatedSession&& other) noexcept;
  AuthenticatedSession& operator=(AuthenticatedSession&&) = delete;
  AuthenticatedSession(const AuthenticatedSession&) = delete;
  AuthenticatedSession& operator=(const AuthenticatedSession&) = delete;

  // Ends the session when this handle is released: the cookie goes and the store forgets it.
  void logout() { logged_in_ = false; }

  // The session's shared state: take its read lock to copy fields, its write lock to change them.
  const SharedSessionState& state() const { return state_; }
  const Uuid& uuid() const { return uuid_; }
  uint64_t initial_nonce() const { return initial_nonce_; }

  // Copies of single fields, each under one short read lock.
  std::string user() const;
  std::optional<std::string> home_server_cn() const;
  std::optional<std::string> saml_name_id() const;

  // 302 to the stored return URL, taken out of the session (it is absent afterwards), or to
  // "/tovek/" when none is stored or the stored text is not a local return URL.
  web::Outcome<web::Response> redirect_to_return_url();

 private:
  void release();

  web::Request* request_;  // null once moved from
  const SessionConfig* settings_;  // the application's, as is the store: they outlive the request
  StoreType* store_;
  SharedSessionState state_;
  bool logged_in_ = true;  // the handle's own flag: each handle belongs to one task of one request
  Uuid uuid_;
  uint64_t initial_nonce_;
};

// The request's session: the "session" cookie's road, then the LTPA2 road. Resolved at most once
// per request (the result, none included, stays in the request's local cache).
web::Task<std::optional<Resolution>> resolve_session(web::Request& req, StoreType& store);

// A text of at most 8 KiB that starts with '/', whose second character, if any, is neither '/'
// nor '\', and that holds no control character: the only return URLs stored or followed after a
// login.
bool is_local_return_url(std::string_view url);

// The "session" cookie as a handle's release writes it for `id` under `settings`.
web::Cookie session_cookie(const SessionConfig& settings, const SessionID& id);

}  // namespace tovek::http::session
