/*
 * Cuts a token at its two dots, decodes the three parts and parses the first two as JSON objects,
 * stopping at the first failure with a text for the caller.
 */
#include "http/oidc/jws.hpp"

#include "http/oidc/strict_json.hpp"
#include "util/base64.hpp"

namespace tovek::http::oidc {

Expected<CompactJws, std::string> split_compact_jws(std::string_view token) {
  const auto first = token.find('.');
  // For "a.b.c" first is 1 and second is 3. With no dot at all, second takes over npos, so the
  // test below covers that case too.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return make_unexpected(std::string("the token is not three dot-separated parts"));
  const auto header = base64::decode_url(token.substr(0, first));
  const auto payload = base64::decode_url(token.substr(first + 1, second - first - 1));
  auto signature = base64::decode_url(token.substr(second + 1));
  if (!header || !payload || !signature) return make_unexpected(std::string("a token part is not base64url"));
  auto h = parse_strict_json_object(*header);
  if (!h) return make_unexpected("the token header: " + h.error());
  auto p = parse_strict_json_object(*payload);
  if (!p) return make_unexpected("the token payload: " + p.error());
  return CompactJws{std::move(*h), std::move(*p), std::move(*signature)};
}

}  // namespace tovek::http::oidc
