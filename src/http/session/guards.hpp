#pragma once
// Request guards built on the authenticated-session guard:
//   UnauthenticatedSession  succeeds only for a request without a valid session, holding what a
//                           login needs to start one;
//   Server                  the logged-in user's home server;
//   DeployJdb               the path of the deploy database, when federated login applies.

#include <memory>
#include <string>

#include "http/session/session_config.hpp"
#include "http/session/session_store.hpp"
#include "web/outcome.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http::session {

class AuthenticatedSession;

class UnauthenticatedSession {
 public:
  // Success when the request has no valid session (and none could be started from it); forward
  // 200 when it has one (that handle is released first, so a session the guard has just started
  // gets its cookie); error 500 when the shared state lacks the session settings or store.
  static web::Task<web::Outcome<UnauthenticatedSession>> from_request(web::Request& req);

  web::Request* request;
  const SessionConfig* settings;  // the application's, as is the store
  StoreType* store;
};

struct Server {
  // Success with the session's home server; forward 200 without a valid session; error 500 for a
  // session without a home server.
  static web::Task<web::Outcome<Server>> from_request(web::Request& req);
  // The same for a session the caller already holds: a route that has the handle need not resolve
  // the session a second time.
  static web::Outcome<Server> of(const AuthenticatedSession& session);

  std::string cn;
};

struct DeployJdb {
  static constexpr std::string_view PATH = "/tovek/config/deploy.jdb";

  // Success when oidc:federated_login:vault_scope and vault_aud are both texts, or the request's
  // host has a SAML identity provider; otherwise the SAML configuration guard's forward or error.
  static web::Task<web::Outcome<DeployJdb>> from_request(web::Request& req);

  std::string path;
};

}  // namespace tovek::http::session
