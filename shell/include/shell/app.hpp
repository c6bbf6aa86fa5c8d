#pragma once
// The application: a builder that collects the program's handlers, the app built from an
// application context, and its event loop. GTK, WebKit and the tray stay behind this header.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"

namespace shell {

namespace detail {
class AppImpl;
}

// The answer to a request that a handler may turn down.
class Prevention {
 public:
  void prevent() const { *flag_ = true; }
  bool prevented() const { return *flag_; }

 private:
  std::shared_ptr<bool> flag_ = std::make_shared<bool>(false);
};

// Run events, delivered on the main thread to the handler given to App::run.
struct Ready {};  // the windows exist and the set-up hook has run
struct ExitRequested {
  std::optional<int> code;  // nothing when the last window closed
  Prevention api;
  void prevent_exit() const { api.prevent(); }
};
struct Exit {};  // the loop has ended; the process ends right after
using RunEvent = std::variant<Ready, ExitRequested, Exit>;

// Window events, delivered on the main thread to every window-event handler.
struct CloseRequested {
  Prevention api;
  void prevent_close() const { api.prevent(); }
};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
using WindowEvent = std::variant<CloseRequested, Destroyed, Focused>;

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class App;

class Builder {
 public:
  Builder() = default;  // the shell's defaults: nothing of the program's yet

  // Registers the process-launch facility: ProcessLaunch becomes managed state and the page
  // command "plugin:shell|execute" exists (the access table still decides who may call it).
  Builder& plugin_process_launch();
  // The application's command handler, asked for every name that is not a built-in.
  Builder& invoke_handler(CommandHandler handler);
  // Called once on the main thread after the configured windows exist and before any other
  // run event. An error ends the program: "Failed to setup app: {}", exit code 101.
  Builder& setup(SetupHook hook);
  // Adds a handler for the events of every window.
  Builder& on_window_event(WindowEventHandler handler);
  // Lets WebKit's WebDriver drive the main web view. Only for tests: off unless asked for.
  Builder& automation(bool enabled);
  // The executor that tasks run on; without one the app keeps a thread pool of its own.
  Builder& executor(boost::asio::any_io_executor executor);

  // Checks the context (at least one window, unique labels) and makes the app. Nothing is
  // shown before run.
  std::expected<App, std::string> build(AppContext context);

 private:
  friend class detail::AppImpl;
  bool process_launch_ = false;
  CommandHandler invoke_handler_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_handlers_;
  bool automation_ = false;
  std::optional<boost::asio::any_io_executor> executor_;
};

class App {
 public:
  AppHandle handle() const;

  // Takes the calling thread as the main thread, creates the windows, runs the set-up hook
  // and the GTK main loop. Never returns: the process ends with the code of the exit request
  // that the handler lets through (0 when it carried none).
  [[noreturn]] void run(RunEventHandler handler);

  // For tests of the shell itself.
  detail::AppImpl& impl() const { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::AppImpl> impl_;
};

// Whether the command line asks for automation ("--automation" among the arguments).
bool automation_requested(int argc, char** argv);

}  // namespace shell
