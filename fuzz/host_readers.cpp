// A Host field value through both of its readers: the one-pass reader of the form nearly every
// request sends, and the URL grammar that parse_host falls back to.
//
// Properties: for the text as it comes and as parse_host trims it, whatever the one-pass reader
// takes the grammar takes too, with the same name and port; and parse_host answers what the
// grammar alone answers for the trimmed text.

#include "fuzz_support.hpp"
#include "util/text.hpp"
#include "web/detail/host_readers.hpp"

namespace {

using namespace tovek::web;

bool same(const std::optional<Host>& a, const std::optional<Host>& b) {
  return a.has_value() == b.has_value() && (!a || (a->name == b->name && a->port == b->port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovek::fuzz::text(data, size);
  const std::string_view trimmed = tovek::text::trim_ows(input);
  for (std::string_view value : {input, trimmed})
    if (auto plain = parse_plain_host(value)) FUZZ_CHECK(same(plain, parse_grammar_host(value)));
  FUZZ_CHECK(same(parse_host(input), trimmed.empty() ? std::nullopt : parse_grammar_host(trimmed)));
  return 0;
}
