/*
 * Splits an http or https URL from left to right into scheme, user information, host, port, path,
 * query and fragment, and answers the first fault found as a short text, or nothing when every
 * part passes. made_of is the shared character test; each caller adds the delimiters that its own
 * part may hold. Nothing is kept between calls.
 */
#include "saml/address.hpp"

#include <arpa/inet.h>

namespace jurix::saml {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character of `part` is unreserved, a sub-delimiter, one of `extra`, or a '%' with two hex
// digits.
bool made_of(std::string_view part, std::string_view extra) {
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // Two characters must follow the '%'. In "a%4" i is 1 and i + 2 equals the size of 3, so the
      // part is refused before part[3] would be read.
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!unreserved(c) && !sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> address_fault(std::string_view url) {
  const size_t colon = url.find(':');
  // Without a ':' the scheme stays empty and the comparison below refuses it, so colon + 1 is
  // never computed from npos.
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https") return "the scheme is not http or https";
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "no '//' and host follow the scheme";
  rest.remove_prefix(2);

  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view tail = rest.substr(authority.size());
  std::string_view host = authority;
  // The last '@' ends the user information. In "a@b@c" the part before it is "a@b", which made_of
  // refuses because '@' is not among the extras.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!made_of(authority.substr(0, at), ":")) return "the user information holds a character a URL cannot";
    host = authority.substr(at + 1);
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "an IPv6 address has no closing ']'";
    // inet_pton needs a terminated string, hence the copy. For "[::1]:8080" close is 4, the
    // literal is "::1", the port "8080" and the host keeps its brackets.
    const std::string literal(host.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return "the host is no IPv6 address";
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "the IPv6 address is followed by something other than a port";
    if (!after.empty()) port = after.substr(1);
    host = host.substr(0, close + 1);
  } else {
    // The first ':' splits, so "a:80:90" leaves the port "80:90", which the digit test below
    // refuses.
    if (const size_t p = host.find(':'); p != std::string_view::npos) {
      port = host.substr(p + 1);
      host = host.substr(0, p);
    }
    if (!made_of(host, "")) return "the host holds a character a host name cannot";
  }
  if (host.empty()) return "the host is empty";
  if (!port.empty()) {
    // Testing length and digits first keeps std::stoul from throwing: at most 99999 reaches it.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return "the port is not a number of 1 to 5 digits";
    if (std::stoul(std::string(port)) > 65535) return "the port is above 65535";
  }

  // The rest is the path (empty or from a '/'), then an optional query and fragment.
  const size_t hash = tail.find('#');
  // The fragment is cut off before the '?' is looked for, so in "/a#b?c" the path is "/a", the
  // fragment "b?c" and the query empty.
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : tail.substr(hash + 1);
  tail = tail.substr(0, hash);
  const size_t question = tail.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : tail.substr(question + 1);
  const std::string_view path = tail.substr(0, question);
  if (!made_of(path, ":@/")) return "the path holds a character a URL cannot";
  if (!made_of(query, ":@/?") || !made_of(fragment, ":@/?"))
    return "the query or fragment holds a character a URL cannot";
  return std::nullopt;
}

}  // namespace jurix::saml
