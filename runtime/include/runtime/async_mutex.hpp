#pragma once
// An asynchronous mutex that owns the value it guards (like a mutex over T): lock() suspends
// the awaiting coroutine without blocking its thread; waiters are served first come, first
// served, and unlocking hands the lock straight to the next waiter.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace runtime {

namespace detail {
class AsyncLockCore;  // FIFO waiter queue; defined in runtime/src
}

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() : core_(make_core()) {}
  explicit AsyncMutex(T value) : core_(make_core()), value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await lock_core(*core_);
    co_return Guard(this);
  }

 private:
  void unlock() { unlock_core(*core_); }

  // Implemented in runtime/src so that the waiter queue is written once for every T.
  static std::shared_ptr<detail::AsyncLockCore> make_core();
  static boost::asio::awaitable<void> lock_core(detail::AsyncLockCore& core);
  static void unlock_core(detail::AsyncLockCore& core);

  std::shared_ptr<detail::AsyncLockCore> core_;
  T value_{};
};

// Non-template entry points used by AsyncMutex<T>.
std::shared_ptr<detail::AsyncLockCore> make_async_lock_core();
boost::asio::awaitable<void> async_lock(detail::AsyncLockCore& core);
void async_unlock(detail::AsyncLockCore& core);

template <class T>
std::shared_ptr<detail::AsyncLockCore> AsyncMutex<T>::make_core() {
  return make_async_lock_core();
}
template <class T>
boost::asio::awaitable<void> AsyncMutex<T>::lock_core(detail::AsyncLockCore& core) {
  return async_lock(core);
}
template <class T>
void AsyncMutex<T>::unlock_core(detail::AsyncLockCore& core) {
  async_unlock(core);
}

}  // namespace runtime
