#pragma once
// Awaiting blocking work and driving the runtime from a thread outside it. Includes Asio: only for
// the .cpp files of the runtime, the server body and the web layer.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/runtime.hpp"

namespace tovek::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result. When the pool has already stopped, the coroutine is not resumed (the runtime is ending).
//
// Hand it a named job (`auto job = [x = ...] {...}; co_await spawn_blocking(pool, std::move(job));`)
// when the job captures anything that owns: g++ 12 destroys a lambda-expression written inside a
// co_await expression twice, so what it captured is released twice. No signature here can prevent
// that, since the second destruction happens in the awaiting coroutine.
//
// g++ 12 takes the frame of this coroutine for a class of this header, so when `fn` is a lambda of a
// file that is itself included (the unity builds of the tests), it warns that the frame has a field
// whose type has no linkage. The frame is the compiler's own type, made for that one instantiation
// in that one unit, and no other unit can hold a definition of it: the warning is mistaken.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <class Fn>
auto spawn_blocking(BlockingPool& pool, Fn fn) -> Task<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  using Signature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                       void(std::exception_ptr, std::optional<R>)>;
  auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto executor = boost::asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pool.submit([fn = std::move(fn), shared, executor]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        boost::asio::post(executor, [shared, error] { (*shared)(error); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        boost::asio::post(executor, [shared, error, result = std::move(result)]() mutable {
          (*shared)(error, std::move(result));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
        std::move(initiate), boost::asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
            std::move(initiate), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Blocks the calling thread (which must not be a worker) until `task` has run to its end on the
// runtime, and answers its result.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(runtime.io(), std::move(task),
                        [&promise](std::exception_ptr e, auto&&... value) {
                          if (e)
                            promise.set_exception(e);
                          else
                            promise.set_value(std::forward<decltype(value)>(value)...);
                        });
  return future.get();
}

}  // namespace tovek::rt
