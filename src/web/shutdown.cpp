#include "web/detail/shutdown_state.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovek::web {

namespace asio = boost::asio;

namespace {
void complete(const asio::any_io_executor& ex, asio::any_completion_handler<void(boost::system::error_code)> h,
              boost::system::error_code ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}
}  // namespace

void ShutdownHandle::State::notify() {
  if (requested.exchange(true)) return;
  std::list<Waiter> woken;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex);
    woken.swap(waiters);
    calls.swap(listeners);
  }
  for (auto& w : woken) complete(w.executor, std::move(w.handler), {});
  for (auto& c : calls) c();
}

ShutdownHandle::ShutdownHandle() : state_(std::make_shared<State>()) {}

void ShutdownHandle::notify() const { state_->notify(); }
bool ShutdownHandle::requested() const { return state_->requested.load(); }

Task<void> ShutdownHandle::wait() const {
  std::shared_ptr<State> st = state_;
  auto init = [st](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    // The type-erased handler puts a cancellation state of its own on the handler's slot; the
    // cancellation handler goes on the slot of that state.
    asio::any_completion_handler<void(boost::system::error_code)> h(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(h);
    std::unique_lock lock(st->mutex);
    if (st->requested.load()) {
      lock.unlock();
      complete(ex, std::move(h), {});
      return;
    }
    std::uint64_t id = st->next_id++;
    if (slot.is_connected()) {
      slot.assign([st, id, ex](asio::cancellation_type) {
        asio::any_completion_handler<void(boost::system::error_code)> found;
        {
          std::lock_guard l(st->mutex);
          for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
            if (it->id == id) {
              found.swap(it->handler);  // not move assignment: it recurses in this Asio
              st->waiters.erase(it);
              break;
            }
          }
        }
        if (found) complete(ex, std::move(found), asio::error::operation_aborted);
      });
    }
    st->waiters.emplace_back();
    st->waiters.back().id = id;
    st->waiters.back().executor = ex;
    st->waiters.back().handler.swap(h);
  };
  // A cancelled wait ends with operation_aborted, which the awaitable rethrows; callers that race
  // it with awaitable operators never see it.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace tovek::web
