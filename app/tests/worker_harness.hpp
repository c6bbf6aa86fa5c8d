#pragma once
// A worker under test: a runtime, an application handle with AppState, a recording sleeper,
// log capture, and loopback stand-ins for the backend and the model server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"
#include "testing/http_fixture.hpp"

namespace worker_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct LogRecord {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

// Collects the records that pass the logger's level, as the stderr sink would see them.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool contains(const std::string& message) {
    for (const auto& r : records())
      if (r.message == message) return true;
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Records every fixed wait instead of sitting through it. The first `budget` waits return at
// once; later ones park until add_budget() lets them go, so the worker stops where the test
// looks at it.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(std::size_t budget)
      : budget_(budget),
        scoped_([this](std::chrono::nanoseconds d) { return this->sleep(d); }) {}

  bool wait_for_sleeps(std::size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return waits_.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void add_budget(std::size_t more) {
    std::lock_guard lock(mutex_);
    budget_ += more;
  }

 private:
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = waits_.size();
      waits_.push_back(d);
    }
    cv_.notify_all();
    auto ex = co_await asio::this_coro::executor;
    // Parked until the test hands out more budget; short real polls keep it simple.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (index < budget_) break;
      }
      asio::steady_timer poll(ex, std::chrono::milliseconds(2));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_await asio::post(ex, asio::use_awaitable);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::size_t budget_;
  runtime::ScopedSleeper scoped_;
};

// Puts the nvidia-smi stand-in first on PATH, printing the given output.
class FakeGpu {
 public:
  explicit FakeGpu(std::optional<std::string> output) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (output) {
      file_ = ::testing::TempDir() + "nvidia-smi-output.txt";
      std::ofstream(file_) << *output;
      ::setenv("NVIDIA_SMI_STANDIN_OUTPUT", file_.c_str(), 1);
      ::setenv("NVIDIA_SMI_STANDIN_EXIT", "0", 1);
    } else {
      ::setenv("NVIDIA_SMI_STANDIN_EXIT", "9", 1);
    }
    ::setenv("PATH", (std::string(NVIDIA_SMI_STANDIN_DIR) + ":" + old_path_).c_str(), 1);
  }
  ~FakeGpu() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("NVIDIA_SMI_STANDIN_OUTPUT");
    ::unsetenv("NVIDIA_SMI_STANDIN_EXIT");
  }

 private:
  std::string old_path_;
  std::string file_;
};

}  // namespace worker_test
