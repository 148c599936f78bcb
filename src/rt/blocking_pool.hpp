#pragma once
// The blocking pool: threads for work that blocks (platform loops, directory walks, name
// resolution). It grows on demand, lets idle threads go after a while, and runs the runtime's
// thread hooks on every thread it starts, so that each one is a platform thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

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
  void thread_main();

  const ThreadHooks hooks_;
  const unsigned max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable thread_ended_;
  std::deque<Job> jobs_;
  unsigned live_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tovek::rt
