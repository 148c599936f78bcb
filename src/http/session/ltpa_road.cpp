#include "http/session/ltpa_road.hpp"

namespace tovek::http::session {

// Until the LTPA2 token reader is in place no request carries a token this server can read.
web::Task<std::optional<Resolution>> ltpa_session(web::Request&) { co_return std::nullopt; }

}  // namespace tovek::http::session
