#include "web/detail/body_framing.hpp"

#include "util/text.hpp"
#include "web/headers.hpp"

namespace tovek::web {
Framing check_framing(unsigned version, const std::vector<std::string_view>& transfer_encodings,
                      bool content_length) {
  if (transfer_encodings.empty()) return Framing::Ok;
  // HTTP/1.0 has no transfer codings: a 1.0 message that carries one cannot be framed reliably.
  if (version < 11 || content_length) return Framing::Bad;

  // The codings of all fields as one list; empty list elements do not count.
  std::vector<std::string_view> codings;
  for (std::string_view value : transfer_encodings) {
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t comma = value.find(',', i);
      if (comma == std::string_view::npos) comma = value.size();
      if (auto coding = text::trim_ows(value.substr(i, comma - i)); !coding.empty()) codings.push_back(coding);
      i = comma + 1;
    }
  }
  // chunked takes no parameters, so "chunked;x=1" is no chunked coding either.
  if (codings.empty() || !iequals(codings.back(), "chunked")) return Framing::Bad;
  return codings.size() == 1 ? Framing::Ok : Framing::Unsupported;
}

}  // namespace tovek::web
