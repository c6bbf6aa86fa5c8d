#pragma once
// Runs one coroutine to its end for a test, with a bound: a fault that would leave the
// coroutine waiting for ever throws instead of hanging the test. The bound only stops a hang:
// it is far above any run, since sanitizers on a loaded machine slow the large cases tenfold.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace http_fixture {

// The pool lives as long as the process: completions are posted to it from other threads
// (an HTTP client driven from another context, say), and a pool torn down right after each task
// would race with a post that has resumed the task but not yet returned.
inline boost::asio::thread_pool& run_async_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::milliseconds bound = std::chrono::seconds(120)) {
  auto done = boost::asio::co_spawn(run_async_pool(), std::move(task), boost::asio::use_future);
  if (done.wait_for(bound) != std::future_status::ready) {
    throw std::runtime_error("run_async: the task did not finish within its bound");
  }
  return done.get();
}

}  // namespace http_fixture
