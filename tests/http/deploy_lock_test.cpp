// DEPLOY_LOCK: one holder at a time, whether it waits as a coroutine or on a blocking thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/deploy_lock.hpp"

namespace tovek::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(DeployLock, OneHolderAtATimeAcrossCoroutinesAndThreads) {
  ASSERT_EQ(&DEPLOY_LOCK(), &DEPLOY_LOCK());
  asio::io_context io;
  std::atomic<int> inside{0};
  std::atomic<bool> first_in{false};
  int most_inside = 0;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lk(order_mutex);
    order.push_back(std::move(what));
  };

  // Each holder waits a while inside, as a build would, while the others queue up.
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await DEPLOY_LOCK().lock();
    most_inside = std::max(most_inside, ++inside);
    note(name + " in");
    first_in = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    note(name + " out");
    --inside;
  };
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, holder(name), asio::detached);

  std::thread blocking([&] {
    while (!first_in) std::this_thread::yield();  // a coroutine holds it
    auto guard = DEPLOY_LOCK().lock_blocking();
    most_inside = std::max(most_inside, ++inside);
    note("thread in");
    --inside;
  });
  io.run();
  blocking.join();

  EXPECT_EQ(most_inside, 1);
  ASSERT_EQ(order.size(), 7u);
  // Nobody came in while another was inside.
  for (size_t i = 0; i < order.size();) {
    if (order[i] == "thread in") {
      ++i;
      continue;
    }
    ASSERT_LT(i + 1, order.size());
    EXPECT_EQ(order[i + 1], order[i].substr(0, 1) + " out");
    i += 2;
  }
  EXPECT_TRUE(DEPLOY_LOCK().try_lock()) << "free again when every guard has gone";
}

}  // namespace
}  // namespace tovek::http
