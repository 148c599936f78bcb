#include "http/catchers.hpp"

#include <string>

namespace tovek::http {

namespace {

// Stands in for the error page until the page templates render it.
web::Response plain_page(web::Status status) {
  web::Response res = web::Response::text(std::string(status.reason()));
  res.set_status(status);
  return res;
}

}  // namespace

web::Task<web::Outcome<web::Response>> not_found(web::Status, web::Request&) {
  co_return plain_page(web::status::NotFound);
}

web::Task<web::Outcome<web::Response>> internal_error(web::Status, web::Request&) {
  co_return plain_page(web::status::InternalServerError);
}

web::Task<web::Outcome<web::Response>> unauthorized(web::Status, web::Request&) {
  co_return plain_page(web::status::Unauthorized);
}

}  // namespace tovek::http
