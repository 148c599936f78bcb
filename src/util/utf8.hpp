#pragma once
// UTF-8 checks and the lossy decoding that turns invalid sequences into U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::utf8 {

// The position of the first byte that does not start a valid UTF-8 sequence, none when `s` is
// valid UTF-8 throughout.
std::optional<size_t> first_invalid(std::string_view s);
inline bool valid(std::string_view s) { return !first_invalid(s).has_value(); }
// `s` with each maximal invalid subsequence replaced by U+FFFD.
std::string lossy(std::string_view s);
// The largest cut <= max_bytes that does not split a character of the valid UTF-8 text `s`.
size_t floor_char_boundary(std::string_view s, size_t max_bytes);

}  // namespace tovek::utf8

namespace tovek::utf8 {
// `s` without the Unicode white space (White_Space property) at either end. Bytes that are not
// valid UTF-8 are kept.
std::string_view trim_white_space(std::string_view s);
}  // namespace tovek::utf8
