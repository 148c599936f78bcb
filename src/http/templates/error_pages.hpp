#pragma once
// The application's error handlers for 404, 500 and 401, registered at "/": the page "error.html"
// in the request's language, answered with the handler's own status. Every other error status gets
// the web framework's own answer. A handler that cannot render its page fails with 500, so the
// framework falls back to the 500 handler and then to its own answer.

#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/status.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http::templates {

// Each answers with its own status, whatever status it is called for.
web::Task<web::Outcome<web::Response>> not_found(web::Status status, web::Request& req);
web::Task<web::Outcome<web::Response>> internal_error(web::Status status, web::Request& req);
web::Task<web::Outcome<web::Response>> unauthorized(web::Status status, web::Request& req);

}  // namespace tovek::http::templates
