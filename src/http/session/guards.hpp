#pragma once
// Request guards over the session: UnauthenticatedSession succeeds for a request that carries no
// valid session, holding what a login needs to start one.
//
// Includes Asio (through the session store): for the .cpp files of the web layer.

#include <memory>

#include "http/session/session_config.hpp"
#include "http/session/session_store.hpp"
#include "web/outcome.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http::session {

class UnauthenticatedSession {
 public:
  // Success when the request has no valid session; error 500 when the application's shared state
  // lacks the session settings or the session store (the "Session Store" hook did not run).
  static web::Task<web::Outcome<UnauthenticatedSession>> from_request(web::Request& req);

  std::shared_ptr<SessionConfig> settings;
  std::shared_ptr<StoreType> store;
};

}  // namespace tovek::http::session
