#include "http/session/guards.hpp"

#include "web/request.hpp"

namespace tovek::http::session {

web::Task<web::Outcome<UnauthenticatedSession>> UnauthenticatedSession::from_request(web::Request& req) {
  auto settings = req.state<SessionConfig>();
  auto store = req.state<StoreType>();
  if (!settings || !store) co_return web::error(web::status::InternalServerError);
  // Nothing can start a session yet, so no request can carry a valid one.
  co_return UnauthenticatedSession{std::move(settings), std::move(store)};
}

}  // namespace tovek::http::session
