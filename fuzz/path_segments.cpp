// A request path and its pieces: splitting at '/', percent-decoding of path segments and of form
// text, re-encoding, URI-reference checks, the absolute-URL reader, and the Host field's host and
// port.
//
// Properties: a decoded segment holds no control character and encodes to text that decodes back
// to it (the same for form text); encoding leaves only unreserved characters and escapes; a URL
// read holds the text as it came, its path after an authority is empty or begins with '/', an
// absolute URI is a URI too, and the checks take what the reader takes; a host that parses prints
// as text that parses to the same host and port.

#include <string>

#include "fuzz_support.hpp"
#include "util/text.hpp"
#include "web/uri.hpp"
#include "web/url.hpp"

namespace {

using namespace tovek::web;

bool encoded_only(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '%';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tovek::fuzz::text(data, size);

  for (std::string_view raw : split_path(input)) {
    FUZZ_CHECK(!raw.empty() && raw.find('/') == std::string_view::npos);
    if (auto decoded = decode_segment(raw)) {
      for (unsigned char c : *decoded) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
      std::string again = encode_component(*decoded);
      FUZZ_CHECK(encoded_only(again));
      FUZZ_CHECK(decode_segment(again) == decoded);
    }
  }
  for (std::string_view piece : split_query(input)) {
    FUZZ_CHECK(!piece.empty() && piece.find('&') == std::string_view::npos);
    if (auto decoded = decode_form_component(piece)) FUZZ_CHECK(decode_form_component(encode_component(*decoded)) == decoded);
  }

  const bool valid_reference = is_valid_uri_reference(input);
  const bool valid_absolute = is_valid_absolute_uri(input);
  const bool plain = !tovek::text::has_control(input);
  if (auto url = parse_uri(input)) {
    FUZZ_CHECK(std::string_view(url->buffer().data(), url->buffer().size()) == input);
    const auto path = url->encoded_path();
    FUZZ_CHECK(!url->has_authority() || path.empty() || path.front() == '/');
    FUZZ_CHECK(valid_absolute == plain);
    FUZZ_CHECK(valid_reference == plain);
  } else {
    FUZZ_CHECK(!valid_absolute && !parse_absolute_uri(input));
  }

  if (auto host = parse_host(input)) {
    FUZZ_CHECK(!host->name.empty());
    auto again = parse_host(host->to_string());
    FUZZ_CHECK(again && again->name == host->name && again->port == host->port);
  }
  return 0;
}
