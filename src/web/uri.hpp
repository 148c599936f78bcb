#pragma once
// URI helpers: percent-decoding of path segments, validation of redirect targets and parsing of
// the Host header. Boost.URL does the grammar work inside the .cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::web {

// Percent-decodes a path segment by the path-segment rule (util/path_segment.hpp): '+' stays '+';
// none when an escape is invalid, the result is not UTF-8, or it holds NUL or another control
// character.
std::optional<std::string> decode_segment(std::string_view raw);
// Percent-decodes form text ('+' is a space). None when an escape is invalid or the result is not UTF-8.
std::optional<std::string> decode_form_component(std::string_view raw);
// Percent-encodes every byte outside the unreserved set (for building URLs from decoded text).
std::string encode_component(std::string_view text);

// Calls fn(piece) for each non-empty piece of `text` between `separator`s, in order.
template <class Fn>
void for_each_piece(std::string_view text, char separator, Fn&& fn) {
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(separator, i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) fn(text.substr(i, j - i));
    i = j + 1;
  }
}
// Splits a raw path at '/', dropping empty segments; the pieces are still encoded.
std::vector<std::string_view> split_path(std::string_view raw_path);
// Splits a raw query or form body at '&', dropping empty pieces; the pieces are still encoded.
std::vector<std::string_view> split_query(std::string_view raw_query);

// True when `target` is a valid URI reference holding no control character (CR and LF included).
bool is_valid_uri_reference(std::string_view target);
// True when `text` is a valid absolute URI.
bool is_valid_absolute_uri(std::string_view text);

struct Host {
  std::string name;                 // as sent, IPv6 literals with their brackets
  std::optional<std::uint16_t> port;
  // "name:port" when the request named a port, else the name.
  std::string to_string() const;
};
// Parses a Host header value (host [":" port]); none when it is not a valid host and port.
std::optional<Host> parse_host(std::string_view value);
// A port's digits as its number: none for an empty text, another character or a number above
// 65535. The Host readers' port, and that of every other text that names a host and its port.
std::optional<std::uint16_t> parse_port(std::string_view digits);

// The URL scheme://host:port/path[?query] made from its parts, each checked on its own, so that no
// part can pass for another (a target "@evil.example/x" never becomes user information before
// another host): `host` is a host name, an IPv4 address or an IPv6 literal (bracketed or not) and
// may carry no port; `path` must be absolute ("/..."); path and query keep their escapes, and a
// character that cannot stand where it is gets escaped. None when a part is not what it must be
// (a host that is none, a relative path, a broken escape).
std::optional<std::string> build_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                                     std::string_view path, std::optional<std::string_view> query);

}  // namespace tovek::web
