#pragma once
// The addresses of an identity provider that the catalogue holds (its single sign-on and logout
// addresses, this server's base address): absolute http or https URLs that the task's parser
// (WHATWG rules) reads as written. Kept free of the rest of the library, so that the fuzz target
// that compares it with the task's parser can build it alone.

#include <optional>
#include <string>
#include <string_view>

namespace jurix::saml {

// Why `url` is no such address, or none when it is one: the scheme is http or https (any case),
// the host is not empty (a name, or an IPv6 literal in brackets), a port is 1 to 5 digits and at
// most 65535 (a ':' with no digits stands for none), the path is empty or begins with '/', and
// every character is one that a URL may hold as it stands (percent-encoded octets included).
std::optional<std::string> address_fault(std::string_view url);

}  // namespace jurix::saml
