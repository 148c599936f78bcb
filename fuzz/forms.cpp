// Form bodies: the input's first line is the Content-Type, the rest the body, through the form
// guard (url-encoded or multipart by type, with limits small enough to reach), and the body also
// straight through the url-encoded decoder and the multipart reader with the type's boundary.
//
// Properties: url-encoded fields encoded again decode to the same fields; multipart text fields
// are UTF-8 and within the part limit; a media type comes back lower-cased.

#include <string>

#include "fuzz_support.hpp"
#include "util/utf8.hpp"
#include "web/forms.hpp"
#include "web/uri.hpp"

namespace {

using namespace tovek::web;

void check_multipart(const Outcome<FormFields>& r, const FormLimits& limits) {
  if (!r) return;
  for (const auto& f : r.value()) {
    FUZZ_CHECK(f.value.size() <= limits.text_part);
    FUZZ_CHECK(tovek::utf8::valid(f.value));
    FUZZ_CHECK(f.name != "_method");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [type, body] = tovek::fuzz::split_line(tovek::fuzz::text(data, size));
  FormLimits limits;
  limits.form = 2048;
  limits.data_form = 6144;
  limits.text_part = 512;

  auto guarded = parse_form_body(type, body, false, limits);
  FUZZ_CHECK(guarded || guarded.status().code >= 400);
  std::string media = media_type(type);
  for (char c : media) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  if (auto fields = parse_urlencoded(body)) {
    std::string again;
    for (const auto& f : *fields) {
      FUZZ_CHECK(f.name != "_method");
      if (!again.empty()) again += '&';
      again += encode_component(f.name) + "=" + encode_component(f.value);
    }
    auto reparsed = parse_urlencoded(again);
    FUZZ_CHECK(reparsed && reparsed->size() == fields->size());
    auto a = fields->begin();
    for (auto b = reparsed->begin(); b != reparsed->end(); ++a, ++b) FUZZ_CHECK(a->name == b->name && a->value == b->value);
  }

  if (auto boundary = media_type_param(type, "boundary")) check_multipart(parse_multipart(body, *boundary, limits), limits);
  return 0;
}
