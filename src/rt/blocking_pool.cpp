#include "rt/blocking_pool.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tovek::rt {

struct BlockingPool::State {
  State(ThreadHooks h, unsigned max, std::chrono::milliseconds keep)
      : hooks(std::move(h)), max_threads(max ? max : 1), keep_alive(keep) {}

  const ThreadHooks hooks;
  const unsigned max_threads;
  const std::chrono::milliseconds keep_alive;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<Job> jobs;
  unsigned live = 0;
  unsigned idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(ThreadHooks hooks, unsigned max_threads,
                           std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>(std::move(hooks), max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

bool BlockingPool::submit(Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) return false;
  s.jobs.push_back(std::move(job));
  if (s.idle > s.jobs.size() - 1) {
    s.work_ready.notify_one();
  } else if (s.live < s.max_threads) {
    ++s.live;
    // Detached: shutdown must be able to give up on a thread that does not end in time, and a
    // std::thread cannot be joined with a time limit. live counts them instead, and each thread
    // holds the state it uses.
    std::thread([state = state_] { thread_main(*state); }).detach();
  }
  return true;
}

void BlockingPool::thread_main(State& s) {
  std::unique_lock lock(s.mutex);
  // A thread that starts after shutdown began has no work left and must not become a platform
  // thread that late.
  const bool run = !s.stopping;
  lock.unlock();
  if (run && s.hooks.start) s.hooks.start();
  lock.lock();
  for (; run;) {
    if (s.jobs.empty() && !s.stopping) {
      ++s.idle;
      bool woke = s.work_ready.wait_for(lock, s.keep_alive, [&] { return !s.jobs.empty() || s.stopping; });
      --s.idle;
      if (!woke) break;
    }
    if (s.stopping || s.jobs.empty()) break;
    Job job = std::move(s.jobs.front());
    s.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before the thread may end
    lock.lock();
  }
  lock.unlock();
  // The stop hook runs before the thread counts as ended, so that a shutdown that saw every thread
  // end never races a thread still leaving the platform.
  if (run && s.hooks.stop) s.hooks.stop();
  // OpenSSL keeps per-thread state (random generators, the error queue) that it frees when the
  // thread exits, but the process may end as soon as this thread counts as ended: free it first.
  OPENSSL_thread_stop();
  lock.lock();
  --s.live;
  s.thread_ended.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::deque<Job> dropped;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  dropped.swap(s.jobs);
  s.work_ready.notify_all();
  bool all_ended = s.thread_ended.wait_for(lock, limit, [&] { return s.live == 0; });
  lock.unlock();
  dropped.clear();  // outside the lock: a dropped job's captures may take locks of their own
  return all_ended;
}

unsigned BlockingPool::live_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace tovek::rt
