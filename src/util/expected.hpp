#pragma once
// Errors are values: every operation that can fail answers tl::expected<T, E>.
#include <tl/expected.hpp>

namespace tovek {
template <class T, class E>
using Expected = tl::expected<T, E>;
using tl::make_unexpected;
using tl::unexpected;
}  // namespace tovek
