#pragma once
// The application's error handlers for 404, 500 and 401, registered at "/". Every other error
// status gets the web framework's own answer.
//
// For now each answers its status with the reason phrase as a small plain-text page; the pages
// rendered from the page templates, in the request's language, replace them once the templates
// are in place.

#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/status.hpp"
#include "web/task.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http {

// Each answers with its own status, whatever status it is called for.
web::Task<web::Outcome<web::Response>> not_found(web::Status status, web::Request& req);
web::Task<web::Outcome<web::Response>> internal_error(web::Status status, web::Request& req);
web::Task<web::Outcome<web::Response>> unauthorized(web::Status status, web::Request& req);

}  // namespace tovek::http
