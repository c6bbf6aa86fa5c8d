/*
 * Checks AsyncMutex from coroutines on a Runtime: the lock keeps tasks from interleaving across a
 * suspension, waiters get it in the order they asked, and waiting suspends the task instead of
 * blocking its thread. Each test ends on a promise that is awaited for a bounded time, so a
 * deadlock fails the test instead of hanging it.
 */
#include "runtime/async_mutex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run_on.hpp"
#include "runtime/runtime.hpp"

namespace runtime_test {
namespace {

// Eight tasks on four threads each do 200 read, yield, write rounds. With the lock the total is
// exactly 8 × 200 = 1600, and any lost update would leave it lower.
TEST(AsyncMutex, GuardsItsValueUnderContention) {
  runtime::AsyncMutex<long> counter(0);  // outlives the pool, whose tasks still unlock it
  runtime::Runtime rt(4);
  constexpr int kTasks = 8, kRounds = 200;
  std::atomic<int> finished = 0;
  std::promise<void> all;
  auto fut = all.get_future();
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([](runtime::AsyncMutex<long>& counter, std::atomic<int>& finished,
                std::promise<void>& all) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await counter.lock();
        long seen = *guard;
        co_await yield_once();  // another task would slip in here without the lock
        *guard = seen + 1;
      }
      // The atomic increment lets exactly one task, the last to finish, see 8 and fulfil the
      // promise.
      if (++finished == kTasks) all.set_value();
    }(counter, finished, all));
  }
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  // The total is read through a guard again, on a runtime task, since the value is reached only
  // through lock().
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto guard = co_await counter.lock();
    EXPECT_EQ(*guard, long{kTasks} * kRounds);
  });
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  runtime::AsyncMutex<std::vector<int>> order;
  runtime::Runtime rt(1);
  std::promise<void> done;
  auto fut = done.get_future();
  rt.spawn([](runtime::AsyncMutex<std::vector<int>>& order, std::promise<void>& done,
              runtime::Runtime& rt) -> asio::awaitable<void> {
    // The outer task takes the lock first, so the three spawned tasks must queue behind it.
    auto first = co_await order.lock();
    // One thread: each waiter runs up to its lock() before we go on, so they queue 1, 2, 3.
    for (int i = 1; i <= 3; ++i) {
      rt.spawn([](runtime::AsyncMutex<std::vector<int>>& order, int i) -> asio::awaitable<void> {
        auto g = co_await order.lock();
        g->push_back(i);
      }(order, i));
      co_await yield_once();
    }
    // 0 is pushed while the lock is still held. The block then destroys the moved guard to release
    // it, so this task's next lock() queues behind 1, 2 and 3 and sees all four values.
    first->push_back(0);
    { auto released = std::move(first); }
    auto last = co_await order.lock();
    EXPECT_THAT(*last, testing::ElementsAre(0, 1, 2, 3));
    done.set_value();
  }(order, done, rt));
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
}

// Holding the lock across a sleep while a second task waits for it shows that the waiter gives up
// the only thread. The waiter sees 7 because it gets the lock only once held is released at the
// coroutine's end.
TEST(AsyncMutex, AWaiterDoesNotBlockItsThread) {
  // A single thread: if lock() blocked it, the holder could never run again to release.
  runtime::AsyncMutex<int> slot(0);
  runtime::Runtime rt(1);
  std::promise<void> done;
  auto fut = done.get_future();
  rt.spawn([](runtime::AsyncMutex<int>& slot, std::promise<void>& done,
              runtime::Runtime& rt) -> asio::awaitable<void> {
    auto held = co_await slot.lock();
    rt.spawn([](runtime::AsyncMutex<int>& slot, std::promise<void>& done) -> asio::awaitable<void> {
      auto g = co_await slot.lock();
      EXPECT_EQ(*g, 7);
      done.set_value();
    }(slot, done));
    co_await runtime::real_sleep(5ms);
    *held = 7;
  }(slot, done, rt));
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace runtime_test
