// A listener's launch task on the stand-in: the stop that gives up on the listeners ends a launched
// server, and releases what its application holds, even while its add-in loop has not run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "japi/addin.hpp"
#include "japi/mq.hpp"
#include "jurixlib.h"
#include "main/listener.hpp"
#include "main/main.hpp"
#include "pelmar/platform_fixture.hpp"
#include "rt/blocking.hpp"
#include "support/log_capture.hpp"
#include "web/web.hpp"

namespace tovek::main {
namespace {

using namespace std::chrono_literals;

// Runtime threads that are platform threads, and a gate that holds every blocking-pool thread at
// its start while it is closed: a job handed to the pool then stays queued, as one does while the
// pool's new thread is not yet scheduled.
class HeldPool {
 public:
  static constexpr unsigned WORKERS = 2;
  HeldPool() {
    auto built = rt::Runtime::build({[this] { start(); }, platform_thread_stop}, WORKERS);
    EXPECT_TRUE(built);
    runtime_ = std::move(*built);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ == WORKERS; });
    closed_ = true;  // every thread from now on is the pool's
  }
  ~HeldPool() {
    open();
    runtime_->shutdown(10s);
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  rt::Runtime& runtime() { return *runtime_; }

 private:
  void start() {
    platform_thread_start();
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned started_ = 0;
  bool closed_ = false;
  std::unique_ptr<rt::Runtime> runtime_;
};

class ListenerLaunch : public test::PlatformTest {};

TEST_F(ListenerLaunch, TheStopEndsAServerWhoseLoopHasNotRun) {
  auto queue = japi::mq_create(japi::task_queue_name(japi::TASK_NAME));
  ASSERT_TRUE(queue) << queue.error().report();
  struct Closed {
    uint32_t queue;
    ~Closed() { jurix_mq_close(queue, 0); }
  } closed{*queue};
  std::weak_ptr<int> held;
  {
    HeldPool pool;
    web::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    web::App app(settings);
    auto witness = std::make_shared<int>(1);  // stands for what the application holds
    held = witness;
    app.manage(std::move(witness));
    auto stop = std::make_shared<LoopStop>();
    test::LogCapture log;
    std::promise<Expected<void, Error>> ended;
    auto result = ended.get_future();
    boost::asio::co_spawn(pool.runtime().io(),
                          launch_server(pool.runtime(), std::move(app), ListenerInfo{false, 0, "127.0.0.1"}, stop),
                          [&ended](std::exception_ptr, Expected<void, Error> r) { ended.set_value(std::move(r)); });
    ASSERT_TRUE(test::eventually([&] { return log.count_containing("INFO web: Listening on 127.0.0.1:") == 1; }));

    stop->request();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the server waits for its loop";
    EXPECT_TRUE(result.get());
  }
  EXPECT_TRUE(held.expired()) << "the application outlived its runtime";
}

}  // namespace
}  // namespace tovek::main
