#pragma once
// The asynchronous runtime: one worker thread per processor, each running an io_context of its
// own, and the blocking pool. Every thread of both runs the thread hooks. Asio stays out of this header; code
// that awaits includes rt/blocking.hpp.

#include <atomic>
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

  // The first worker's context: where the server body and other long-lived tasks run.
  boost::asio::io_context& io() { return *io_.front(); }
  // The workers' contexts in turn, to spread work over the workers.
  boost::asio::io_context& next_io();
  // Every worker's context, one per worker. A listener accepts on each and keeps a connection on the
  // one thread of the context that accepted it, so its steps need no strand.
  std::vector<boost::asio::io_context*> contexts() const;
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
  std::vector<std::unique_ptr<boost::asio::io_context>> io_;
  std::vector<WorkGuard> guards_;
  std::atomic<unsigned> next_{0};
  std::unique_ptr<BlockingPool> pool_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

}  // namespace tovek::rt
