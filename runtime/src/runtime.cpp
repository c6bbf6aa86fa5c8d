/*
 * Runs coroutines on a thread pool and provides sleep(), which a ScopedSleeper can send to another
 * awaitable for as long as it lives. Detached tasks report an escaping exception on stderr instead
 * of ending the process.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace runtime {

namespace {

std::size_t pool_size(std::size_t threads) {
  if (threads != 0) return threads;
  // Zero asks for the hardware's count, with at least 2 because hardware_concurrency may report 0.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// A task that throws must not end the process; the line on stderr is all that is left of it.
void report_escaped(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an exception of unknown type\n");
  }
}

std::mutex& sleeper_mutex() {
  static std::mutex m;
  return m;
}

Sleeper& current_sleeper() {
  static Sleeper s;  // empty: the real timer
  return s;
}

}  // namespace

Runtime::Runtime(std::size_t threads) : pool_(pool_size(threads)) {}

Runtime::~Runtime() {
  // Stopping first keeps join from waiting for the pool to run out of work.
  stop();
  join();
}

asio::any_io_executor Runtime::executor() {
  return pool_.get_executor();
}

void Runtime::spawn(asio::awaitable<void> task) {
  spawn_detached(executor(), std::move(task));
}

void Runtime::stop() {
  pool_.stop();
}

void Runtime::join() {
  pool_.join();
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](const std::exception_ptr& e) { report_escaped(e); });
}

asio::awaitable<void> real_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(std::chrono::nanoseconds duration) {
  Sleeper sleeper;
  {
    std::lock_guard lock(sleeper_mutex());
    // The sleeper is copied under the lock and awaited outside it, so the lock is never held
    // across a suspension, and a ScopedSleeper ending meanwhile does not change this sleep.
    sleeper = current_sleeper();
  }
  if (sleeper) {
    co_await sleeper(duration);
  } else {
    co_await real_sleep(duration);
  }
}

ScopedSleeper::ScopedSleeper(Sleeper sleeper) {
  std::lock_guard lock(sleeper_mutex());
  // The replaced sleeper is kept and put back by the destructor, so nested scopes are undone in
  // reverse order.
  previous_ = std::exchange(current_sleeper(), std::move(sleeper));
}

ScopedSleeper::~ScopedSleeper() {
  std::lock_guard lock(sleeper_mutex());
  current_sleeper() = std::move(previous_);
}

}  // namespace runtime
