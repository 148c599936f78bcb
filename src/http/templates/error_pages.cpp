/*
 * Builds the 404, 500 and 401 pages through one helper. Each handler drops the status it is given
 * and passes error_page a fixed one with two English texts, which serve as translation keys for
 * the request's language.
 */
#include "http/templates/error_pages.hpp"

#include <string>
#include <string_view>

#include "http/templates/templates.hpp"
#include "http/templates/translations.hpp"

namespace tovek::http::templates {
namespace {

web::Outcome<web::Response> error_page(web::Request& req, web::Status status, std::string_view title_key,
                                       std::string_view message_key) {
  const std::string lang = request_language(req);
  Template page{"error.html", {}};
  page.context["lang"] = lang;
  page.context["title"] = translate(lang, title_key);
  page.context["error"] = translate(lang, "Error");
  page.context["message"] = translate(lang, message_key);
  page.context["copyright_footer"] = copyright_footer(lang);
  auto res = render_template(req, page);
  // Set only on a rendered page: a failed render goes back unchanged, so the framework sees that
  // failure and not, say, a 404 without its page.
  if (res) res->set_status(status);
  return res;
}

}  // namespace

web::Task<web::Outcome<web::Response>> not_found(web::Status, web::Request& req) {
  co_return error_page(req, web::status::NotFound, "Not Found", "The requested resource doesn't exist");
}

web::Task<web::Outcome<web::Response>> internal_error(web::Status, web::Request& req) {
  co_return error_page(req, web::status::InternalServerError, "Internal Server Error", "Something went wrong");
}

web::Task<web::Outcome<web::Response>> unauthorized(web::Status, web::Request& req) {
  co_return error_page(req, web::status::Unauthorized, "Unauthorized", "Unauthorized request");
}

}  // namespace tovek::http::templates
