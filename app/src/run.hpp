#pragma once
// The process's frame: logger, shell, application context, event loop; and the two handlers
// that keep the application in the tray until Quit.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace app_lib {

inline constexpr std::size_t kContextStackSize = std::size_t{8} * 1024 * 1024;

// Assembles the application and runs its event loop; never returns. `automation` lets
// WebKit's WebDriver drive the window (tests only).
[[noreturn]] void run(bool automation = false);

// Exit requests are refused until the tray's Quit has set `quitting`.
void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event);
// A close request hides the window instead.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);

// Why the context-building thread gave no context.
struct ContextThreadError {
  enum class Kind { ThreadNotCreated, BuildFailed };
  Kind kind;
  std::string text;  // the system's description, or the build's error
};

// Runs `build` on a new thread with a stack of `stack_size` bytes and waits for it.
std::expected<shell::AppContext, ContextThreadError> build_context_on_thread(
    const std::function<std::expected<shell::AppContext, std::string>()>& build,
    std::size_t stack_size = kContextStackSize);

}  // namespace app_lib
