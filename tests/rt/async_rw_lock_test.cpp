// AsyncRwLock: sharing and exclusion, arrival-order fairness, coroutines and blocking threads mixed,
// many tasks on several worker threads, and a grant that dies with a stopped context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rt/async_rw_lock.hpp"

namespace tovek::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The coroutine lambdas below are named and outlive the context's run: a coroutine made from a
// temporary closure would read its captures from a dead object.
void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(AsyncRwLock, ReadersShareAndAWriterExcludes) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  EXPECT_FALSE(lock.try_write());  // one reader is still inside
  r2.reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w->unlock();
  EXPECT_FALSE(w->owns_lock());
  EXPECT_TRUE(lock.try_read());
}

// Waiters are served in arrival order: the readers queued together behind a writer are let in
// together, a writer queued behind them waits for both, and while anybody waits a newcomer may not
// slip in ahead.
TEST(AsyncRwLock, ServesWaitersInArrivalOrder) {
  AsyncRwLock lock;
  auto held = lock.lock_write_blocking();

  std::atomic<int> readers_inside{0};
  std::atomic<int> readers_arrived{0};
  std::atomic<bool> readers_met{true};
  std::atomic<int> readers_done{0};
  auto reader = [&] {
    auto g = lock.lock_read_blocking();
    ++readers_inside;
    ++readers_arrived;
    // Both readers must be inside at once; one alone would wait here in vain.
    if (!eventually([&] { return readers_arrived.load() == 2; }, 5s)) readers_met = false;
    ++readers_done;
    --readers_inside;
  };
  std::atomic<bool> writer_saw_readers_done{false};
  auto writer = [&] {
    auto g = lock.lock_write_blocking();
    writer_saw_readers_done = readers_done.load() == 2 && readers_inside.load() == 0;
  };

  std::thread r1(reader);
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::thread r2(reader);
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  std::thread w(writer);
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
  held.unlock();
  r1.join();
  r2.join();
  w.join();
  EXPECT_TRUE(readers_met);
  EXPECT_TRUE(writer_saw_readers_done);

  // A waiting writer holds back new readers although only readers are inside.
  auto inside = lock.try_read();
  ASSERT_TRUE(inside);
  std::thread w2([&] { auto g = lock.lock_write_blocking(); });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(lock.try_read());
  inside.reset();
  w2.join();
  EXPECT_TRUE(lock.try_write());
}

// A coroutine waiting for a lock held by a blocking thread keeps its context running (its run()
// does not return for want of work) and resumes when the thread lets go; a blocking thread
// waiting for a coroutine's lock gets it once the coroutine releases.
TEST(AsyncRwLock, CoroutinesAndBlockingThreadsMix) {
  AsyncRwLocked<std::string> text("before");
  asio::io_context io;

  auto held = text.lock_write_blocking();
  std::atomic<bool> read_done{false};
  auto reader = [&]() -> asio::awaitable<void> {
    auto g = co_await text.read();
    EXPECT_EQ(*g, "written by a thread");
    read_done = true;
  };
  spawn(io, reader());
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read_done);  // still held: the reader waits
  *held = "written by a thread";
  { auto release = std::move(held); }
  runner.join();
  EXPECT_TRUE(read_done);

  io.restart();
  std::atomic<bool> coroutine_holds{false};
  auto writer = [&]() -> asio::awaitable<void> {
    auto g = co_await text.write();
    coroutine_holds = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    co_await t.async_wait(asio::use_awaitable);  // holding across a wait only to make a waiter wait
    *g = "written by a coroutine";
  };
  spawn(io, writer());
  std::thread runner2([&] { io.run(); });
  ASSERT_TRUE(eventually([&] { return coroutine_holds.load(); }));
  EXPECT_EQ(*text.lock_read_blocking(), "written by a coroutine");
  runner2.join();
}

// Many coroutines on four worker threads and three blocking threads, reading and writing at random:
// a writer never meets anybody inside, readers never meet a writer, no increment is lost, and
// everybody finishes (a lost wake-up would hang here).
TEST(AsyncRwLock, ManyTasksOnSeveralThreads) {
  constexpr int kCoroutines = 64, kThreads = 3, kRounds = 300;
  AsyncRwLocked<long> counter(0L);
  std::atomic<int> readers{0}, writers{0};
  std::atomic<long> writes{0};
  std::atomic<bool> broken{false};

  auto check_write = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
  };
  auto check_read = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0) broken = true;
  };

  auto task = [&](int seed) -> asio::awaitable<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < kRounds; ++i) {
        if (rng() % 4 == 0) {
          auto g = co_await counter.write();
          check_write();
          const long seen = *g;
          if (rng() % 8 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          *g = seen + 1;
          ++writes;
          writers.fetch_sub(1);
        } else {
          auto g = co_await counter.read();
          check_read();
          if (rng() % 8 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          readers.fetch_sub(1);
        }
        if (rng() % 4 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
  };
  asio::io_context io;
  for (int c = 0; c < kCoroutines; ++c) spawn(io, task(c + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(1000 + t);
      for (int i = 0; i < kRounds; ++i) {
        if (rng() % 4 == 0) {
          auto g = counter.lock_write_blocking();
          check_write();
          ++*g;
          ++writes;
          writers.fetch_sub(1);
        } else {
          auto g = counter.lock_read_blocking();
          check_read();
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(*counter.lock_read_blocking(), writes.load());
}

// A release that lands between a coroutine's failed fast attempt and its queueing must still wake
// it. Each round has exactly one release, so a lost wake-up cannot be rescued by later traffic.
TEST(AsyncRwLock, ReleaseRacingAnArrivingCoroutineIsNotLost) {
  AsyncRwLock lock;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<bool> arrived{false};
  std::atomic<int> finished{0};
  auto reader = [&]() -> asio::awaitable<void> {
    arrived = true;
    auto g = co_await lock.read();
    ++finished;
  };
  std::minstd_rand rng(7);
  for (int round = 0; round < 3000; ++round) {
    auto held = lock.lock_write_blocking();
    arrived = false;
    spawn(io, reader());
    while (!arrived) {
    }
    for (unsigned spin = rng() % 2000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    held.unlock();
    ASSERT_TRUE(eventually([&] { return finished.load() == round + 1; }, 5s)) << "round " << round;
  }
  work.reset();
  runner.join();
}

// A coroutine that was granted the lock but never resumed, because its context was torn down
// first, must not leave the lock held for good.
TEST(AsyncRwLock, GrantOfADroppedCoroutineIsReleased) {
  AsyncRwLock lock;
  auto held = lock.lock_write_blocking();
  auto io = std::make_unique<asio::io_context>();
  bool resumed = false;
  auto reader = [&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    resumed = true;
  };
  spawn(*io, reader());
  io->poll();  // runs the coroutine up to its wait
  ASSERT_EQ(lock.waiting(), 1u);
  held.unlock();  // grants it and posts its resumption, which never runs
  EXPECT_FALSE(lock.try_write());
  io.reset();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace tovek::rt
