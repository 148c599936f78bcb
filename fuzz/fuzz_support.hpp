#pragma once
// What the targets share: a property that fails stops the run with its text (libFuzzer keeps the
// input as a finding), and the input as text, whole or cut at its first line feed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace tovek::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input before its first line feed and the rest after it (all of it is the head when there
// is no line feed), for targets that take two pieces of text.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view input) {
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace tovek::fuzz
