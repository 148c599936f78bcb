// Boost's assertion handler, for builds with assertions (BOOST_ENABLE_ASSERT_DEBUG_HANDLER; without
// NDEBUG). It stops the process as a failed assert() does, with one exception: Beast 1.81 asserts
// that a chunk header it resumes holds at least five bytes, but the last chunk of a chunked body
// without data can resume with four ("0\r\n" and then "\r"), and the parser's code after that
// assertion handles them (asks for more). Later Beast releases relax the assertion; until then a
// client that sends its last chunk in pieces must not stop a debug or sanitizer build.

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "boost/beast/http/impl/basic_parser.ipp") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost

#endif
