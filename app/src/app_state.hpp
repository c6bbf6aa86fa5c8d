#pragma once
// The one record of state shared by the sign-in, the worker, the commands and the tray.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/records/backend_records.hpp"
#include "runtime/async_mutex.hpp"
#include "shell/launch.hpp"

namespace app_lib {

// A blocking mutex that owns the value it guards; used on the main thread only.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

struct AppState {
  // Empty means signed out; a present token of any length, even "", means signed in.
  runtime::AsyncMutex<std::optional<std::string>> session_token;
  runtime::AsyncMutex<std::optional<core::backend::MeView>> cached_me;
  // The running Ollama sidecar, as the process-launch facility handed it out.
  Locked<std::optional<shell::Child>> sidecar_child;
  std::atomic<bool> paused{false};
  std::atomic<bool> quitting{false};
};

// Flips the pause flag with one atomic read-modify-write (an exclusive-or with true) and
// returns the value after the flip; flips that meet are all applied.
inline bool flip_paused(AppState& state) {
  bool before = state.paused.load(std::memory_order_relaxed);
  while (!state.paused.compare_exchange_weak(before, !before, std::memory_order_relaxed)) {
  }
  return !before;
}

}  // namespace app_lib
