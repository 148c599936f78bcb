#pragma once
// kTuple: the completion token of every co_await on an Asio operation here. The operation's error
// comes back in a tuple with its results instead of being thrown, so each caller tests it as a
// value. Includes Asio: only for the .cpp files of the runtime and the layers over Asio.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovek::rt {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tovek::rt
