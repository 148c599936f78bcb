#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "rt/blocking.hpp"

#include <boost/asio/detached.hpp>

namespace tovek::rt {
namespace {

struct Counted {
  std::atomic<int> started{0}, stopped{0};
  ThreadHooks hooks() {
    return {[this] { ++started; }, [this] { ++stopped; }};
  }
};

TEST(Runtime, EveryThreadRunsBothHooks) {
  Counted c;
  {
    auto rt = Runtime::build(c.hooks(), 3);
    ASSERT_TRUE(rt);
    auto& runtime = **rt;
    // Two blocking jobs that wait for each other need two pool threads at once.
    std::atomic<int> waiting{0}, sum{0}, done{0};
    auto job = [&] {
      ++waiting;
      while (waiting < 2) std::this_thread::yield();
      return 20;
    };
    auto one = [&]() -> Task<void> {
      sum += co_await spawn_blocking(runtime.blocking(), job);
      ++done;
    };
    boost::asio::co_spawn(runtime.io(), one(), boost::asio::detached);
    boost::asio::co_spawn(runtime.io(), one(), boost::asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sum.load(), 40);
    auto answer = []() -> Task<int> { co_return 42; };
    EXPECT_EQ(block_on(runtime, answer()), 42);
    EXPECT_GE(runtime.blocking().live_threads(), 2u);
    EXPECT_TRUE(runtime.shutdown(std::chrono::seconds(5)));
  }
  EXPECT_GE(c.started.load(), 5);  // 3 workers and at least 2 pool threads
  EXPECT_EQ(c.started.load(), c.stopped.load());
}

TEST(Runtime, ExceptionOfBlockingWorkReachesTheAwaiter) {
  auto rt = Runtime::build({}, 1);
  ASSERT_TRUE(rt);
  auto task = [&]() -> Task<std::string> {
    try {
      co_await spawn_blocking((*rt)->blocking(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(block_on(**rt, task()), "boom");
}

TEST(Runtime, ShutdownWaitsOnlyUpToItsLimit) {
  Counted c;
  auto rt = Runtime::build(c.hooks(), 1);
  ASSERT_TRUE(rt);
  std::atomic<bool> release{false}, started{false};
  BlockingPool& pool = (*rt)->blocking();  // outlives the runtime's shutdown while a job runs
  pool.submit([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!started) std::this_thread::yield();  // the job runs, so shutdown cannot drop it
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE((*rt)->shutdown(std::chrono::milliseconds(200)));
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(pool.submit([] {})) << "no new work after shutdown";
  release = true;
  while (c.stopped.load() < c.started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The pool's destructor waits for no thread: a job still running then, and a thread that had not
// even started, must find nothing of the pool gone when they go on.
TEST(BlockingPool, ThreadsThatOutliveThePoolTouchNothingItFreed) {
  std::promise<void> pool_gone;
  std::shared_future<void> gone = pool_gone.get_future().share();
  std::promise<void> started, stopped;
  std::future<void> thread_stopped = stopped.get_future();
  {
    BlockingPool pool({{}, [&] { stopped.set_value(); }});
    ASSERT_TRUE(pool.submit([gone, &started] {
      started.set_value();
      gone.wait();
    }));
    started.get_future().wait();  // the job runs, so the pool cannot drop it
    for (int i = 0; i < 50; ++i) (void)BlockingPool({}).submit([] {});  // threads that start late
  }
  pool_gone.set_value();
  EXPECT_EQ(thread_stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tovek::rt
