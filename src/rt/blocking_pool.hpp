#pragma once
// The blocking pool: threads for work that blocks (platform loops, directory walks, name
// resolution). It grows on demand, lets idle threads go after a while, and runs the runtime's
// thread hooks on every thread it starts, so that each one is a platform thread.

#include <chrono>
#include <functional>
#include <memory>

namespace tovek::rt {

struct ThreadHooks {
  std::function<void()> start;  // first thing on every runtime thread
  std::function<void()> stop;   // last thing on every runtime thread
};

class BlockingPool {
 public:
  using Job = std::function<void()>;

  explicit BlockingPool(ThreadHooks hooks, unsigned max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. Answers false (and drops the job) once shutdown has begun.
  bool submit(Job job);
  // Drops the jobs that have not started, and waits up to `limit` for the running ones to end.
  // Answers true when every pool thread has ended.
  bool shutdown(std::chrono::milliseconds limit);

  unsigned live_threads() const;

 private:
  struct State;
  static void thread_main(State& state);

  // Shared with every pool thread: a thread that shutdown gave up on, or one that starts after the
  // pool was destroyed, still finds its queue, its lock and its hooks alive.
  std::shared_ptr<State> state_;
};

}  // namespace tovek::rt
