#pragma once
// Work that blocks (the provider's HTTP requests), awaited from a request's coroutine: it runs on
// the runtime's blocking pool, so that no worker thread waits for the network. Outside a runtime
// (unit tests driving an io_context by hand) it runs in place.
//
// Pass a named job: g++ 12 destroys a lambda written inside a co_await expression twice.
//
// Includes Asio: only for the .cpp files of the OIDC login.

#include <type_traits>
#include <utility>

#include "rt/blocking.hpp"

namespace tovek::http::oidc {

template <class Fn>
rt::Task<std::invoke_result_t<Fn>> on_blocking_pool(Fn job) {
  if (rt::Runtime* runtime = rt::Runtime::current())
    co_return co_await rt::spawn_blocking(runtime->blocking(), std::move(job));
  co_return job();
}

}  // namespace tovek::http::oidc
