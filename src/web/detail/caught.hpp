#pragma once
// Awaiting the application's code (a handler, a hook, a deferred step), whose exception must end
// neither the coroutine that awaits it nor the server: a catch block cannot co_await, so without
// this each caller would keep the exception, leave the block and only then look at it.
// It is a coroutine, a frame of its own for each call: the two calls every request makes (the
// listener's of the pipeline, the pipeline's of a route's handler) catch in place instead.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/task.hpp"

namespace tovek::web {

// What the task that `start()` answers completes with, or what_of the exception that either threw.
template <class Start, class T = typename std::invoke_result_t<Start&>::value_type>
Task<Expected<T, std::string>> caught(Start start) {
  std::string thrown;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await start();
      co_return Expected<void, std::string>{};
    } else {
      co_return Expected<T, std::string>(tl::in_place, co_await start());
    }
  } catch (...) {
    thrown = what_of(std::current_exception());
  }
  co_return make_unexpected(std::move(thrown));
}

}  // namespace tovek::web
