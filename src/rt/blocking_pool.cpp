#include "rt/blocking_pool.hpp"

#include <openssl/crypto.h>

#include <thread>

namespace tovek::rt {

BlockingPool::BlockingPool(ThreadHooks hooks, unsigned max_threads,
                           std::chrono::milliseconds keep_alive)
    : hooks_(std::move(hooks)), max_threads_(max_threads ? max_threads : 1), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ > jobs_.size() - 1) {
    work_ready_.notify_one();
  } else if (live_ < max_threads_) {
    ++live_;
    // Detached: shutdown must be able to give up on a thread that does not end in time, and a
    // std::thread cannot be joined with a time limit. live_ counts them instead.
    std::thread([this] { thread_main(); }).detach();
  }
  return true;
}

void BlockingPool::thread_main() {
  if (hooks_.start) hooks_.start();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = work_ready_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (stopping_ || jobs_.empty()) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before the thread may end
    lock.lock();
  }
  lock.unlock();
  // The stop hook runs before the thread counts as ended, so that a shutdown that saw every thread
  // end never races a thread still leaving the platform.
  if (hooks_.stop) hooks_.stop();
  // OpenSSL keeps per-thread state (random generators, the error queue) that it frees when the
  // thread exits, but the process may end as soon as this thread counts as ended: free it first.
  OPENSSL_thread_stop();
  lock.lock();
  --live_;
  thread_ended_.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<Job> dropped;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  dropped.swap(jobs_);
  work_ready_.notify_all();
  bool all_ended = thread_ended_.wait_for(lock, limit, [&] { return live_ == 0; });
  lock.unlock();
  dropped.clear();  // outside the lock: a dropped job's captures may take locks of their own
  return all_ended;
}

unsigned BlockingPool::live_threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace tovek::rt
