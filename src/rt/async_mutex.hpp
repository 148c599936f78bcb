#pragma once
// AsyncMutex: a lock with one permit, taken by a coroutine (co_await m.lock(), which suspends the
// coroutine and not its worker thread) or by a blocking thread (m.lock_blocking()). It is the write
// side of AsyncRwLock, so waiters are served in arrival order and the same rules hold: the guard
// releases the permit when it goes, on every path, and the mutex outlives every holder.
//
// This header includes Asio: only .cpp files of the runtime, the web layer and their users
// include it.

#include <optional>

#include "rt/async_rw_lock.hpp"

namespace tovek::rt {

class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;

  boost::asio::awaitable<Guard> lock() { return lock_.write(); }
  Guard lock_blocking() { return lock_.lock_write_blocking(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace tovek::rt
