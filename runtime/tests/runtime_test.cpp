/*
 * Tests for the task runtime: coroutines spawned onto its thread pool, what happens when an
 * exception escapes a task, and how runtime::sleep goes through the innermost installed sleeper or
 * falls back to a real timer. Every wait goes through a future bounded by kBound.
 */
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_on.hpp"

namespace runtime_test {
namespace {

// Twenty tasks on two threads each yield once, so each is resumed through the executor; the atomic
// increment lets exactly one task see 20 and set the promise once.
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
  // Capture starts before the failing task is spawned so the runtime's report lands in it, and it
  // is read only after stop and join, when no worker can still write.
  testing::internal::CaptureStderr();
  std::promise<void> thrown;
  auto fut = thrown.get_future();
  rt.spawn([](std::promise<void>& thrown) -> asio::awaitable<void> {
    // The guard's destructor runs as the throw unwinds the coroutine's locals, so the promise is
    // set although the body never finishes normally.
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
  // Each sleeper logs its name and the duration in whole seconds instead of waiting, so
  // sleep(3600s) logs "inner:3600" and returns at once; the mutex guards log because tasks run on
  // pool threads.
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
    // Once inner is destroyed, outer is the installed sleeper again, so this sleep logs
    // "outer:30".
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

}  // namespace
}  // namespace runtime_test
