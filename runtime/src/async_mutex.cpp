#include "runtime/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/waiter.hpp"

namespace runtime {

namespace detail {

// The waiters are completion handlers of suspended coroutines. Handing the lock over means
// posting the first handler to its own executor while the lock stays taken, so no thread
// ever waits and no later arrival can overtake a queued waiter.
class AsyncLockCore {
 public:
  std::mutex mutex;
  bool locked = false;
  std::deque<Waiter> waiters;
};

}  // namespace detail

std::shared_ptr<detail::AsyncLockCore> make_async_lock_core() {
  return std::make_shared<detail::AsyncLockCore>();
}

boost::asio::awaitable<void> async_lock(detail::AsyncLockCore& core) {
  {
    std::lock_guard lock(core.mutex);
    if (!core.locked) {
      core.locked = true;
      co_return;
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&core](auto handler) {
        std::unique_lock lock(core.mutex);
        if (!core.locked) {
          // Released between the first check and now.
          core.locked = true;
          lock.unlock();
          Waiter(std::move(handler)).resume();
          return;
        }
        core.waiters.emplace_back(std::move(handler));
      },
      boost::asio::use_awaitable);
}

void async_unlock(detail::AsyncLockCore& core) {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(core.mutex);
    if (core.waiters.empty()) {
      core.locked = false;
      return;
    }
    next.emplace(std::move(core.waiters.front()));
    core.waiters.pop_front();
  }
  std::move(*next).resume();
}

}  // namespace runtime
