#pragma once
// The shared state behind a ShutdownHandle.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "web/shutdown.hpp"

namespace tovek::web {

struct ShutdownHandle::State {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::uint64_t next_id = 0;
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;  // where the waiter resumes
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  };
  // A list: its nodes never move, and a type-erased handler must never be copied.
  std::list<Waiter> waiters;
  // Called once, on the notifying thread, when the shutdown is requested (the server's own wake-up).
  std::vector<std::function<void()>> listeners;

  void notify();
};

}  // namespace tovek::web
