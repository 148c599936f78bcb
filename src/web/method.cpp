/*
 * Maps methods to their tokens and back by plain comparison. The two lists are kept by hand, so a
 * new method needs a line in both.
 */
#include "web/method.hpp"

namespace tovek::web {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Connect: return "CONNECT";
    case Method::Trace: return "TRACE";
    // Listed instead of a default case, so that a compiler's switch warning can point out an
    // enumerator that was left out.
    case Method::Other: break;
  }
  return "OTHER";
}

Method parse_method(std::string_view t) {
  if (t == "GET") return Method::Get;
  if (t == "HEAD") return Method::Head;
  if (t == "POST") return Method::Post;
  if (t == "PUT") return Method::Put;
  if (t == "DELETE") return Method::Delete;
  if (t == "PATCH") return Method::Patch;
  if (t == "OPTIONS") return Method::Options;
  if (t == "CONNECT") return Method::Connect;
  if (t == "TRACE") return Method::Trace;
  return Method::Other;
}

}  // namespace tovek::web
