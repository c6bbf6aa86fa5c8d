#include "runtime/waiter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "run_on.hpp"
#include "runtime/runtime.hpp"

namespace runtime_test {
namespace {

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
}  // namespace runtime_test
