#pragma once
// What the runtime's tests share: a task run to its end on a runtime, and a bounded wait.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <utility>

#include "runtime/runtime.hpp"

namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait in these tests is bounded so that a fault shows as a failure, not a hang.
inline constexpr auto kBound = 10s;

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

inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace runtime_test
