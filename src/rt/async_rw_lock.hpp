#pragma once
// AsyncRwLock: many readers or one writer, acquired either by a coroutine of the runtime
// (co_await lock.read() / co_await lock.write(), which suspend the coroutine instead of its worker
// thread) or by a synchronous caller (lock_read_blocking() / lock_write_blocking(), which block the
// calling thread). Both kinds wait in one queue and are served in arrival order, so a stream of
// readers cannot starve a writer and a writer cannot starve the readers behind it: a new reader
// joins the readers inside only while nobody waits. When the lock becomes free, ownership is handed
// straight to the waiters at the head of the queue (one writer, or every reader up to the next
// writer) before they are woken; a woken waiter never has to try again and nobody can overtake it,
// so no wake-up is lost.
//
// AsyncRwLocked<T> is the usual form: a value that is only reachable through the lock's guards.
//
// Rules for holders:
//  - Hold the lock for plain memory work only: never across a co_await or a platform call.
//  - A granted coroutine resumes through its executor (never inline in the releasing thread), so a
//    blocking acquisition made on a worker thread may have to wait for a coroutine that runs on
//    another worker. Blocking acquisitions belong on threads that are not the runtime's workers
//    (the blocking pool, the console), or on a worker only for the short, uncontended waits of a
//    destructor, and never on the only worker of a runtime.
//  - Acquisitions cannot be cancelled. A coroutine that is destroyed after being granted the lock
//    but before it resumed (its runtime was stopped) releases the grant as it goes.
//  - The lock must outlive every holder and waiter; it is never destroyed while in use.
//
// This header includes Asio: only .cpp files of the runtime, the web layer and the code that owns
// the locked objects include it.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovek::rt {

class AsyncRwLock {
  enum class Mode : bool { Read, Write };

 public:
  // Proof of shared ownership; releases it when destroyed or unlock()ed.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (auto* l = std::exchange(lock_, nullptr)) l->release(Mode::Read);
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  // Proof of exclusive ownership; releases it when destroyed or unlock()ed.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (auto* l = std::exchange(lock_, nullptr)) l->release(Mode::Write);
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock() { assert(readers_ == 0 && !writer_ && head_ == nullptr); }

  boost::asio::awaitable<ReadGuard> read() {
    if (!try_acquire(Mode::Read)) co_await wait(Mode::Read);
    co_return ReadGuard(this);
  }

  boost::asio::awaitable<WriteGuard> write() {
    if (!try_acquire(Mode::Write)) co_await wait(Mode::Write);
    co_return WriteGuard(this);
  }

  ReadGuard lock_read_blocking() {
    acquire_blocking(Mode::Read);
    return ReadGuard(this);
  }

  WriteGuard lock_write_blocking() {
    acquire_blocking(Mode::Write);
    return WriteGuard(this);
  }

  // Ownership now if it is free and nobody is waiting for it, else nothing.
  std::optional<ReadGuard> try_read() {
    if (!try_acquire(Mode::Read)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!try_acquire(Mode::Write)) return std::nullopt;
    return WriteGuard(this);
  }

  // How many acquisitions are queued now, for diagnostics; stale as soon as it is read.
  std::size_t waiting() const {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const Waiter* w = head_; w; w = w->next) ++n;
    return n;
  }

 private:
  // One queued acquisition. grant() runs under mutex_, after the waiter has been made an owner.
  struct Waiter {
    explicit Waiter(Mode m) : mode(m) {}
    virtual ~Waiter() = default;
    virtual void grant() = 0;
    const Mode mode;
    Waiter* next = nullptr;
  };

  // A thread in lock_*_blocking. It lives on that thread's stack; the notification is sent under
  // mutex_, so the waiter cannot return and destroy the condition variable before it is sent.
  struct BlockingWaiter final : Waiter {
    using Waiter::Waiter;
    void grant() override {
      granted = true;
      cv.notify_one();
    }
    std::condition_variable cv;
    bool granted = false;
  };

  // The completion handler of a suspended coroutine, posted to the coroutine's executor once the
  // grant is made. If it is destroyed without running (the executor's context was stopped and
  // torn down first), the grant dies with it instead of leaving the lock held forever.
  template <class Handler>
  class Resume {
   public:
    Resume(AsyncRwLock* lock, Mode mode, Handler handler)
        : lock_(lock), mode_(mode), handler_(std::move(handler)) {}
    Resume(Resume&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_), handler_(std::move(other.handler_)) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
      if (lock_) lock_->release(mode_);
    }
    void operator()() {
      lock_ = nullptr;  // the coroutine's guard owns the grant from here on
      std::move(handler_)();
    }

   private:
    AsyncRwLock* lock_;
    Mode mode_;
    Handler handler_;
  };

  // A suspended coroutine in the queue. It needs no work guard of its own: co_spawn keeps work on
  // the coroutine's executor for as long as the coroutine lives, so the context keeps running while
  // the coroutine waits for a holder elsewhere, such as a blocking thread.
  template <class Handler>
  struct AsyncWaiter final : Waiter {
    AsyncWaiter(AsyncRwLock* l, Mode m, Handler h) : Waiter(m), lock(l), handler(std::move(h)) {}
    void grant() override {
      post_resume(lock, mode, std::move(handler));
      delete this;
    }
    AsyncRwLock* lock;
    Handler handler;
  };

  template <class Handler>
  static void post_resume(AsyncRwLock* lock, Mode mode, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, Resume<Handler>(lock, mode, std::move(handler)));
  }

  bool free_for_locked(Mode mode) const {
    if (writer_ || head_ != nullptr) return false;
    return mode == Mode::Read || readers_ == 0;
  }

  void take_locked(Mode mode) {
    if (mode == Mode::Write)
      writer_ = true;
    else
      ++readers_;
  }

  bool try_acquire(Mode mode) {
    std::lock_guard lk(mutex_);
    if (!free_for_locked(mode)) return false;
    take_locked(mode);
    return true;
  }

  void enqueue_locked(Waiter* w) {
    if (tail_)
      tail_->next = w;
    else
      head_ = w;
    tail_ = w;
  }

  // Suspends the calling coroutine until it owns the lock in `mode`. The state is checked again
  // under the mutex, after the coroutine has suspended: a release between try_acquire and here
  // would otherwise go unnoticed.
  boost::asio::awaitable<void> wait(Mode mode) {
    auto initiate = [this, mode](auto handler) {
      std::unique_lock lk(mutex_);
      if (free_for_locked(mode)) {
        take_locked(mode);
        lk.unlock();
        post_resume(this, mode, std::move(handler));  // never resumed inline, inside initiation
        return;
      }
      enqueue_locked(new AsyncWaiter<decltype(handler)>(this, mode, std::move(handler)));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(initiate), boost::asio::use_awaitable);
  }

  void acquire_blocking(Mode mode) {
    std::unique_lock lk(mutex_);
    if (free_for_locked(mode)) {
      take_locked(mode);
      return;
    }
    BlockingWaiter w(mode);
    enqueue_locked(&w);
    w.cv.wait(lk, [&w] { return w.granted; });
  }

  void release(Mode mode) {
    std::lock_guard lk(mutex_);
    if (mode == Mode::Write) {
      assert(writer_);
      writer_ = false;
    } else {
      assert(readers_ > 0);
      if (--readers_ > 0) return;
    }
    grant_waiters_locked();
  }

  // Hands the free lock to the head of the queue: one writer, or the run of readers before the
  // next writer.
  void grant_waiters_locked() {
    while (Waiter* w = head_) {
      if (writer_ || (w->mode == Mode::Write && readers_ > 0)) return;
      head_ = w->next;
      if (!head_) tail_ = nullptr;
      take_locked(w->mode);
      const bool was_writer = w->mode == Mode::Write;
      w->grant();  // may delete w
      if (was_writer) return;
    }
  }

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  Waiter* head_ = nullptr;  // oldest waiter
  Waiter* tail_ = nullptr;
};

// A value of type T that is only reachable while holding its AsyncRwLock.
template <class T>
class AsyncRwLocked {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class AsyncRwLocked;
    ReadGuard(AsyncRwLock::ReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncRwLocked;
    WriteGuard(AsyncRwLock::WriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  template <class... Args, class = std::enable_if_t<std::is_constructible_v<T, Args&&...>>>
  explicit AsyncRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLocked(const AsyncRwLocked&) = delete;
  AsyncRwLocked& operator=(const AsyncRwLocked&) = delete;

  boost::asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), &value_); }
  boost::asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), &value_); }
  ReadGuard lock_read_blocking() { return ReadGuard(lock_.lock_read_blocking(), &value_); }
  WriteGuard lock_write_blocking() { return WriteGuard(lock_.lock_write_blocking(), &value_); }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace tovek::rt
