#include "runtime/runtime.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/waiter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait in these tests is bounded so that a fault shows as a failure, not a hang.
constexpr auto kBound = 10s;

template <class F>
void run_on(runtime::Runtime& rt, F body) {
  std::promise<void> done;
  auto fut = done.get_future();
  rt.spawn([](F body, std::promise<void> done) -> asio::awaitable<void> {
    co_await body();
    done.set_value();
  }(std::move(body), std::move(done)));
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
}

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(Runtime, SpawnedTasksRunOnThePool) {
  runtime::Runtime rt(2);
  std::atomic<int> ran = 0;
  std::promise<void> all;
  auto fut = all.get_future();
  for (int i = 0; i < 20; ++i) {
    rt.spawn([](std::atomic<int>& ran, std::promise<void>& all) -> asio::awaitable<void> {
      co_await yield_once();
      if (++ran == 20) all.set_value();
    }(ran, all));
  }
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(ran.load(), 20);
}

TEST(Runtime, AnEscapingExceptionIsReportedAndSwallowed) {
  runtime::Runtime rt(2);
  testing::internal::CaptureStderr();
  std::promise<void> thrown;
  auto fut = thrown.get_future();
  rt.spawn([](std::promise<void>& thrown) -> asio::awaitable<void> {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{thrown};
    co_await yield_once();
    throw std::runtime_error("boom in task");
  }(thrown));
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  // The runtime keeps serving tasks after the failure.
  run_on(rt, []() -> asio::awaitable<void> { co_await yield_once(); });
  rt.stop();
  rt.join();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("boom in task"));
}

TEST(Sleep, GoesThroughTheInstalledSleeperAndRestoresThePreviousOne) {
  runtime::Runtime rt(2);
  std::mutex m;
  std::vector<std::string> log;
  auto recorder = [&](const std::string& who) {
    return [&, who](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(m);
      log.push_back(who +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      co_return;
    };
  };
  {
    runtime::ScopedSleeper outer(recorder("outer:"));
    {
      runtime::ScopedSleeper inner(recorder("inner:"));
      run_on(rt, []() -> asio::awaitable<void> { co_await runtime::sleep(3600s); });
    }
    run_on(rt, []() -> asio::awaitable<void> { co_await runtime::sleep(30s); });
  }
  EXPECT_THAT(log, testing::ElementsAre("inner:3600", "outer:30"));
}

TEST(Sleep, WithoutASleeperTheRealTimerWaits) {
  runtime::Runtime rt(2);
  auto start = std::chrono::steady_clock::now();
  run_on(rt, []() -> asio::awaitable<void> { co_await runtime::sleep(20ms); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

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
      if (++finished == kTasks) all.set_value();
    }(counter, finished, all));
  }
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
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
    auto first = co_await order.lock();
    // One thread: each waiter runs up to its lock() before we go on, so they queue 1, 2, 3.
    for (int i = 1; i <= 3; ++i) {
      rt.spawn([](runtime::AsyncMutex<std::vector<int>>& order, int i) -> asio::awaitable<void> {
        auto g = co_await order.lock();
        g->push_back(i);
      }(order, i));
      co_await yield_once();
    }
    first->push_back(0);
    { auto released = std::move(first); }
    auto last = co_await order.lock();
    EXPECT_THAT(*last, testing::ElementsAre(0, 1, 2, 3));
    done.set_value();
  }(order, done, rt));
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
}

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

// A coroutine that parks its handler as a waiter for someone else to resume.
struct ParkedWaiter {
  std::mutex mutex;
  std::optional<runtime::Waiter> waiter;
  std::promise<void> parked;
  std::atomic<bool> resumed{false};
  std::atomic<bool> frame_gone{false};

  // A thread outside the runtime that resumes the parked waiter.
  std::thread resume_elsewhere() {
    return std::thread([this] {
      std::lock_guard lock(mutex);
      std::move(*waiter).resume();
    });
  }
};

asio::awaitable<void> park(ParkedWaiter& slot) {
  struct OnExit {
    std::atomic<bool>& flag;
    ~OnExit() { flag = true; }
  } on_exit{slot.frame_gone};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&slot](auto handler) {
        std::lock_guard lock(slot.mutex);
        slot.waiter.emplace(std::move(handler));
        slot.parked.set_value();
      },
      asio::use_awaitable);
  slot.resumed = true;
}

void park_on(runtime::Runtime& rt, ParkedWaiter& slot) {
  rt.spawn(park(slot));
  ASSERT_EQ(slot.parked.get_future().wait_for(kBound), std::future_status::ready);
}

TEST(Waiter, AResumeFromAnotherThreadRunsTheCoroutineOnItsPool) {
  ParkedWaiter slot;
  runtime::Runtime rt(1);
  ASSERT_NO_FATAL_FAILURE(park_on(rt, slot));
  slot.resume_elsewhere().join();
  for (auto until = std::chrono::steady_clock::now() + kBound;
       !slot.frame_gone && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(slot.resumed);
}

TEST(Waiter, AResumeAfterTheRuntimeIsGoneNeitherRunsNorDestroysTheCoroutine) {
  // A thread of another context (an HTTP client driven from there, a process reader) can
  // outlive a runtime whose coroutine it is about to resume.
  ParkedWaiter slot;
  {
    runtime::Runtime rt(2);
    ASSERT_NO_FATAL_FAILURE(park_on(rt, slot));
  }
  slot.resume_elsewhere().join();
  EXPECT_FALSE(slot.resumed);
  EXPECT_FALSE(slot.frame_gone);
}

TEST(Waiter, ResumesRacingTheRuntimesEndAreSafe) {
  // Each round: a thread resumes while the runtime is torn down; either it runs or it is kept.
  for (int round = 0; round < 50; ++round) {
    ParkedWaiter slot;
    std::optional<runtime::Runtime> rt(std::in_place, 2);
    ASSERT_NO_FATAL_FAILURE(park_on(*rt, slot));
    std::thread resumer = slot.resume_elsewhere();
    rt.reset();
    resumer.join();
  }
}

}  // namespace
