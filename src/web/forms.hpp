#pragma once
// Form data: url-encoded bodies and queries, and the text fields of multipart bodies. The form
// guard (Request::form) picks the parser by Content-Type and applies the size limits:
//   wrong or no content type  -> forward 415
//   body over its limit       -> error 413 (url-encoded: form limit, multipart: data-form limit,
//                                one multipart text part: text-part limit)
//   a field that cannot be decoded (bad escape, not UTF-8) -> error 422
//   multipart body that does not parse (no boundary, broken structure) -> error 400
// Records built from the fields (from_fields of the application's form types) answer 422 for
// missing or bad fields. A field named "_method" is always skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/outcome.hpp"
#include "util/expected.hpp"

namespace tovek::web {

struct FormField {
  std::string name;
  std::string value;
};

// Fields in the order they came. Duplicates are kept; first() answers the first occurrence.
class FormFields {
 public:
  FormFields() = default;
  explicit FormFields(std::vector<FormField> f) : fields_(std::move(f)) {}

  std::optional<std::string_view> first(std::string_view name) const;
  // As first, with names compared without regard to ASCII case.
  std::optional<std::string_view> first_icase(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void push(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<FormField> fields_;
};

// Lenient: unknown fields are skipped and the first occurrence counts. Strict: an unknown field is
// an unexpected-field error and a repeated one a duplicate-field error. "_method" is always skipped.
enum class FormMode : unsigned char { Lenient, Strict };

struct FormLimits {
  std::size_t form = 32 * 1024;             // application/x-www-form-urlencoded body
  std::size_t data_form = 2 * 1024 * 1024;  // multipart/form-data body
  std::size_t text_part = 64 * 1024;        // one text part of a multipart body
};

// Decodes an url-encoded text (a query or a body): pieces split at '&', empty pieces skipped, each
// split at its first '=' (a piece without one is a name with an empty value), '+' read as a space
// and %XX escapes decoded. An invalid escape or a result that is not UTF-8 is an error (its text).
Expected<FormFields, std::string> parse_urlencoded(std::string_view text);

// Decodes the text fields of a multipart/form-data body with the given boundary. A part over
// limits.text_part answers 413; a body that does not parse answers 400.
Outcome<FormFields> parse_multipart(std::string_view body, std::string_view boundary,
                                    const FormLimits& limits);

// The form guard over a whole body: `content_type` is the request's Content-Type (none when
// absent), `truncated` tells that the body was cut at the reading limit (so it is over every limit).
Outcome<FormFields> parse_form_body(std::optional<std::string_view> content_type, std::string_view body,
                                    bool truncated, const FormLimits& limits);

// The media type of a Content-Type value ("type/subtype", lower-cased, parameters dropped), and one
// of its parameters (quoted values unquoted), or none.
std::string media_type(std::string_view content_type);
std::optional<std::string> media_type_param(std::string_view content_type, std::string_view name);

}  // namespace tovek::web
