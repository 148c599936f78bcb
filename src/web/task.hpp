#pragma once
// The coroutine type of handlers, guards and hooks: the same type as rt::Task, reachable without
// the rest of the runtime's Asio headers.

#include <boost/asio/awaitable.hpp>

namespace tovek::web {
template <class T>
using Task = boost::asio::awaitable<T>;
}  // namespace tovek::web
