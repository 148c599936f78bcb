#include "rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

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

// The processors this process may run on. hardware_concurrency counts the machine's, so a process
// confined with taskset or a container's CPU set would start more workers than it has processors
// and spend its time waking threads that cannot run.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

struct Runtime::WorkGuard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Runtime::Runtime(ThreadHooks hooks) : hooks_(std::move(hooks)) {}

Expected<std::unique_ptr<Runtime>, Error> Runtime::build(ThreadHooks hooks, unsigned workers) {
  if (workers == 0) workers = available_processors();
  std::unique_ptr<Runtime> rt(new Runtime(hooks));
  try {
    // Each worker runs an io_context of its own (concurrency hint 1: the scheduler then never wakes
    // another thread for work it posts). Work handed from one worker to another, or from the
    // blocking pool, goes through that context's queue.
    for (unsigned i = 0; i < workers; ++i) {
      rt->io_.push_back(std::make_unique<boost::asio::io_context>(1));
      rt->guards_.push_back(WorkGuard{boost::asio::make_work_guard(*rt->io_.back())});
    }
    rt->pool_ = std::make_unique<BlockingPool>(hooks);
    g_current.store(rt.get());
    for (unsigned i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([r = rt.get(), io = rt->io_[i].get()] {
        if (r->hooks_.start) r->hooks_.start();
        for (;;) {
          try {
            io->run();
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

boost::asio::io_context& Runtime::next_io() {
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
  return *io_[i % io_.size()];
}

std::vector<boost::asio::io_context*> Runtime::contexts() const {
  std::vector<boost::asio::io_context*> out;
  for (const auto& io : io_) out.push_back(io.get());
  return out;
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  if (shut_down_) return true;
  shut_down_ = true;
  guards_.clear();
  for (auto& io : io_) io->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  bool drained = pool_ ? pool_->shutdown(limit) : true;
  if (!drained) {
    // A blocking thread still runs and may still reach an io_context; the process is ending, so
    // keep them alive rather than free them under its feet.
    auto& a = abandoned();
    std::lock_guard lock(a.mutex);
    for (auto& io : io_) a.io.push_back(std::move(io));
    io_.clear();
    a.pools.push_back(std::move(pool_));
  }
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  return drained;
}

Runtime::~Runtime() {
  shutdown(std::chrono::milliseconds(0));
  // The io_contexts go before the pool; handlers they still hold are destroyed with them.
  io_.clear();
  pool_.reset();
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace tovek::rt
