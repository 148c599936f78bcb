#pragma once
// The asynchronous runtime: one io_context run by one worker thread per processor, and the
// blocking pool. Every thread of both runs the thread hooks. Asio stays out of this header; code
// that awaits includes rt/blocking.hpp.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "rt/blocking_pool.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace tovek::rt {

class Runtime {
 public:
  // A runtime with `workers` worker threads (0: one per processor).
  static Expected<std::unique_ptr<Runtime>, Error> build(ThreadHooks hooks, unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  BlockingPool& blocking() { return *pool_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Stops the workers, which drops every task still waiting on them, and waits up to `limit` for
  // blocking-pool threads. Answers true when all of them ended in time.
  bool shutdown(std::chrono::milliseconds limit);

  // The runtime being built or running in this process, for code that must reach the blocking pool
  // from where no reference is at hand. Null outside the runtime's life.
  static Runtime* current();

 private:
  Runtime(ThreadHooks hooks);
  struct WorkGuard;

  ThreadHooks hooks_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<WorkGuard> guard_;
  std::unique_ptr<BlockingPool> pool_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

}  // namespace tovek::rt
