#pragma once
// The asynchronous runtime: one pool of threads running Boost.Asio coroutines.
// Contract shared by every library; the implementation lives in runtime/src.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace runtime {

namespace asio = boost::asio;

// A multi-threaded scheduler. Tasks spawned on it run detached; an exception that escapes a
// task is logged to standard error and swallowed, it never takes the process down.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: one per hardware thread, at least 2
  ~Runtime();                                 // stops the pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  void spawn(asio::awaitable<void> task);
  void stop();
  void join();

 private:
  asio::thread_pool pool_;
};

// Starts a detached task on the given executor (same error rule as Runtime::spawn).
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task);

// The one sleep through which every fixed wait of the program goes. By default it is a steady
// timer wait on the current executor; tests install a sleeper that records the waits instead.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;
asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

// Replaces the process-wide sleeper for its lifetime and restores the previous one after.
class ScopedSleeper {
 public:
  explicit ScopedSleeper(Sleeper sleeper);
  ~ScopedSleeper();
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;

 private:
  Sleeper previous_;
};

// The real timer wait, for sleepers that want to delegate to it.
asio::awaitable<void> real_sleep(std::chrono::nanoseconds duration);

}  // namespace runtime
