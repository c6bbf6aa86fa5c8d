#pragma once
// Runs one coroutine to its end for a test, on a small pool of its own, with a bound: a fault
// that would leave the coroutine waiting for ever throws instead of hanging the test.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace http_fixture {

template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  boost::asio::thread_pool pool(2);
  auto done = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  if (done.wait_for(bound) != std::future_status::ready) {
    pool.stop();
    pool.join();
    throw std::runtime_error("run_async: the task did not finish within its bound");
  }
  pool.join();
  return done.get();
}

}  // namespace http_fixture
