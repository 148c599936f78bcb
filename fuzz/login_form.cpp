// The login form as the POST of "/login" brings it: the input's first line is the Content-Type,
// the rest the body, read with the form limits and taken as the Login record.
//
// Properties: a record is made only when all three fields are in the body, and each holds the
// first value the body gave for it.

#include <string>

#include "fuzz_support.hpp"
#include "http/templates/login.hpp"
#include "web/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [content_type, body] = tovek::fuzz::split_line(tovek::fuzz::text(data, size));
  auto fields = tovek::web::parse_form_body(content_type, body, false, tovek::web::FormLimits{});
  if (!fields) return 0;
  auto form = tovek::http::templates::Login::from_fields(*fields);
  const bool complete = fields->first("URL") && fields->first("USERID") && fields->first("return_url");
  FUZZ_CHECK(form.is_success() == complete);
  if (form) {
    FUZZ_CHECK(form->URL == *fields->first("URL"));
    FUZZ_CHECK(form->USERID == *fields->first("USERID"));
    FUZZ_CHECK(form->return_url == *fields->first("return_url"));
  }
  return 0;
}
