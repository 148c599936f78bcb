#pragma once
// The LTPA2 road of the session guard: when a request has no usable "session" cookie, a valid
// LTPA2 token cookie of the platform's single sign-on starts a session for the person it names.

#include <optional>

#include "http/session/authenticated_session.hpp"
#include "web/task.hpp"

namespace tovek::http::session {

// The session started from the request's LTPA2 cookie (its SessionID carries nonce 1, against the
// stored nonce 0, so that the handles made from it write the "session" cookie), or none. Never
// fails: every refusal is logged where it happens and answers none.
web::Task<std::optional<Resolution>> ltpa_session(web::Request& req);

}  // namespace tovek::http::session
