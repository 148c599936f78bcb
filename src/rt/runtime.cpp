#include "rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>

#include "log/log.hpp"

namespace tovek::rt {
namespace {
std::atomic<Runtime*> g_current{nullptr};

// What a runtime could not free at shutdown because a blocking thread still used it. Kept
// reachable for the rest of the process instead of freed under that thread's feet.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::unique_ptr<boost::asio::io_context>> io;
  std::vector<std::unique_ptr<BlockingPool>> pools;
};
Abandoned& abandoned() {
  static auto* a = new Abandoned;
  return *a;
}
}  // namespace

struct Runtime::WorkGuard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Runtime::Runtime(ThreadHooks hooks) : hooks_(std::move(hooks)) {}

Expected<std::unique_ptr<Runtime>, Error> Runtime::build(ThreadHooks hooks, unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime(hooks));
  try {
    rt->io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(workers));
    rt->guard_ = std::make_unique<WorkGuard>(WorkGuard{boost::asio::make_work_guard(*rt->io_)});
    rt->pool_ = std::make_unique<BlockingPool>(hooks);
    g_current.store(rt.get());
    for (unsigned i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([r = rt.get()] {
        if (r->hooks_.start) r->hooks_.start();
        for (;;) {
          try {
            r->io_->run();
            break;
          } catch (const std::exception& e) {
            // A handler that throws must not take the worker with it; the task it ran is lost.
            TLOG_ERROR("tovek::rt", "A task failed: {}", e.what());
          }
        }
        if (r->hooks_.stop) r->hooks_.stop();
      });
    }
  } catch (const std::exception& e) {
    rt->shutdown(std::chrono::milliseconds(0));
    return make_unexpected(Error(std::string("Failed to build the runtime: ") + e.what()));
  }
  return rt;
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  if (shut_down_) return true;
  shut_down_ = true;
  if (guard_) guard_->guard.reset();
  if (io_) io_->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  bool drained = pool_ ? pool_->shutdown(limit) : true;
  if (!drained) {
    // A blocking thread still runs and may still reach the io_context; the process is ending, so
    // keep both alive rather than free them under its feet.
    auto& a = abandoned();
    std::lock_guard lock(a.mutex);
    a.io.push_back(std::move(io_));
    a.pools.push_back(std::move(pool_));
  }
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  return drained;
}

Runtime::~Runtime() {
  shutdown(std::chrono::milliseconds(0));
  // The io_context goes before the pool; handlers it still holds are destroyed with it.
  io_.reset();
  pool_.reset();
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace tovek::rt
