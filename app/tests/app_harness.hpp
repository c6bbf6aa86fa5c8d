#pragma once
// Helpers of the application's tests: replies of the invoke bridge, the main context, scoped
// environment variables and temporary folders. Every wait is bounded.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "run.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"
#include "shell/main_thread.hpp"
#include "test_support/support.hpp"

namespace app_test {

using namespace std::chrono_literals;

// Runs the default main context (where replies are delivered) until `done` or the bound.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the run-event handler refuses an exit request now.
inline bool exit_prevented(const shell::AppHandle& app) {
  shell::RunEvent event = shell::ExitRequested{0, {}};
  app_lib::handle_run_event(app, event);
  return std::get<shell::ExitRequested>(event).api.prevented();
}

// What the page would receive for one call.
struct Answer {
  bool ok = false;
  std::string json;
  nlohmann::json value() const { return nlohmann::json::parse(json); }
};

// One call's reply channel; the answer arrives on this (main) thread.
class ReplyProbe {
 public:
  ReplyProbe()
      : answer_(std::make_shared<std::optional<Answer>>()),
        reply_([a = answer_](bool ok, std::string json) {
          *a = Answer{ok, std::move(json)};
        }) {
    shell::main_thread::set_current();
  }
  const shell::Reply& reply() const { return reply_; }
  // The answer, or nothing when none came within the bound.
  std::optional<Answer> wait(std::chrono::milliseconds limit = 20s) {
    pump_until([&] { return answer_->has_value(); }, limit);
    return *answer_;
  }

 private:
  std::shared_ptr<std::optional<Answer>> answer_;
  shell::Reply reply_;
};

using test_support::ScopedEnv;

// A fresh folder under the test's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("app-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes an executable shell script.
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Gone means no such process, or a zombie waiting for whoever reaps it.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Lines collected from another thread; held by shared pointer, so that a writer still in a
// task's hands never outlives it.
class LineLog : public std::enable_shared_from_this<LineLog> {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(lines())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::function<void(std::string_view)> writer() {
    return [self = shared_from_this()](std::string_view line) { self->add(line); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace app_test
