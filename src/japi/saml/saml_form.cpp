/*
 * Turns the fields of a request's body or query into a SamlForm, and a SAMLResponse value into the
 * document's bytes. Both request readers hand a declined read on as it is, then give the fields to
 * saml_form and log the errors it collected. The body reader is always lenient, while the query
 * reader takes the caller's mode. Decoding is a separate step, so a SamlForm still holds the value
 * as it was posted.
 */
#include "japi/saml/saml_form.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "web/request.hpp"

namespace tovek::japi::saml {
namespace {

constexpr std::string_view FORM_TARGET = "web::request";

void log_errors(const std::vector<std::string>& errors) {
  for (const std::string& e : errors) TLOG_INFO(FORM_TARGET, "Form error: {}", e);
}

}  // namespace

Expected<SamlForm, std::vector<std::string>> saml_form(const web::FormFields& fields, web::FormMode mode) {
  std::optional<std::string> response, relay;
  int responses = 0, relays = 0;
  std::vector<std::string> errors;
  for (const web::FormField& f : fields) {
    // Skipped before the strict check, so it never counts as unexpected; the match is
    // case-sensitive, unlike the two below.
    if (f.name == "_method") continue;
    if (text::iequals(f.name, "SAMLResponse")) {
      // With SAMLResponse=a&samlresponse=b the form keeps a, and the count of 2 makes strict mode
      // report a duplicate.
      if (responses++ == 0) response = f.value;
    } else if (text::iequals(f.name, "RelayState")) {
      if (relays++ == 0) relay = f.value;
    } else if (mode == web::FormMode::Strict) {
      errors.push_back(fmt::format("unexpected field {}", f.name));
    }
  }
  if (mode == web::FormMode::Strict) {
    if (responses > 1) errors.push_back("duplicate field SAMLResponse");
    if (relays > 1) errors.push_back("duplicate field RelayState");
  }
  // Only absence is an error; a field with an empty value passes.
  if (!response) errors.push_back("missing field SAMLResponse");
  if (!errors.empty()) return make_unexpected(std::move(errors));
  return SamlForm{std::move(*response), std::move(relay)};
}

web::Outcome<SamlForm> saml_form_from_body(const web::Request& req) {
  auto fields = req.form();
  if (!fields) return fields.declined();
  auto form = saml_form(*fields, web::FormMode::Lenient);
  if (!form) {
    log_errors(form.error());
    return web::error(web::Status{422});
  }
  return std::move(*form);
}

web::Outcome<SamlForm> saml_form_from_query(const web::Request& req, web::FormMode mode) {
  auto fields = req.query_fields();
  if (!fields) return fields.declined();
  auto form = saml_form(*fields, mode);
  if (!form) {
    log_errors(form.error());
    return web::forward(web::Status{422});
  }
  return std::move(*form);
}

Expected<std::string, std::string_view> saml_response_bytes(std::string_view value) {
  // '<' is outside the base64 alphabet, so the two forms cannot be confused.
  if (value.empty() || value.front() == '<') return std::string(value);
  auto decoded = base64::decode(value);
  if (!decoded) return make_unexpected(NOT_BASE64);
  return std::move(*decoded);
}

}  // namespace tovek::japi::saml
