#pragma once
// Request methods. Routes name one of the standard methods; a request with any other method token
// carries Method::Other and finds no route.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovek::web {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Connect, Trace, Other };

// "GET", "HEAD", ...; "OTHER" for Method::Other.
std::string_view method_name(Method m);
// The method of an exact (case-sensitive) token; Method::Other for any other token.
Method parse_method(std::string_view token);

}  // namespace tovek::web
