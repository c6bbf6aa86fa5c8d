/*
 * Starts the process and never comes back. It first takes the secret from the environment,
 * installs the logger and creates one process-wide runtime. A shell builder is then given the
 * runtime's executor, the process-launch plugin, the command dispatcher, the set-up hook, the
 * window handler and the automation flag. The application context is built on a dedicated thread
 * with a large stack, and that thread is joined before the builder consumes the context. Any
 * failure there or in the build ends in shell::fatal. The termination signals are then routed to
 * Quit on the built app's handle, and the event loop runs with the exit-refusing run-event
 * handler.
 */
#include "run.hpp"

#include <fmt/core.h>
#include <pthread.h>

#include <optional>
#include <utility>
#include <variant>

#include "app_config/app_config.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "logging.hpp"
#include "login.hpp"
#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"
#include "setup.hpp"
#include "shell/main_thread.hpp"

namespace app_lib {

namespace {

// Shared between the caller and the context thread: the builder is borrowed by pointer, the thread
// fills the result, and the caller reads it only after pthread_join.
struct ContextJob {
  const std::function<std::expected<shell::AppContext, std::string>()>* build;
  std::optional<std::expected<shell::AppContext, std::string>> result;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  job->result.emplace((*job->build)());
  return nullptr;
}

std::string system_text(int code) {
  return runtime::os_error(code);
}

}  // namespace

std::expected<shell::AppContext, ContextThreadError> build_context_on_thread(
    const std::function<std::expected<shell::AppContext, std::string>()>& build,
    std::size_t stack_size) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(
        ContextThreadError{ContextThreadError::Kind::ThreadNotCreated, system_text(rc)});
  // A stack size the system refuses skips pthread_create. The attribute is destroyed on both paths
  // before the single check, so either failure reports ThreadNotCreated with the system's text for
  // that code.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(
        ContextThreadError{ContextThreadError::Kind::ThreadNotCreated, system_text(rc)});
  pthread_join(thread, nullptr);
  // An empty result reads as "no context"; a filled error carries the build's own text. Both are
  // BuildFailed.
  if (!job.result || !*job.result) {
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::BuildFailed,
                                              job.result ? job.result->error() : "no context"});
  }
  // The context is moved out of both the optional and the expected. The joined thread no longer
  // touches the job, which dies with this frame.
  return std::move(**job.result);
}

void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  auto* request = std::get_if<shell::ExitRequested>(&event);
  if (!request) return;
  const auto* state = app.try_state<AppState>();
  // An exit goes through only when AppState is registered and its quitting flag is set; without
  // AppState the request is refused as well.
  if (!state || !state->quitting.load(std::memory_order_relaxed)) request->prevent_exit();
}

// Other window events pass through untouched; a close is always prevented, whatever hide returns.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
    (void)window.hide();
    close->prevent_close();
  }
}

void run(bool automation) {
  // Before any thread or child exists: none of them may see the secret in its environment.
  take_client_secret_from_environment();
  install_logger();
  // One runtime for the whole process; it is never torn down (the process ends from the loop).
  static runtime::Runtime* const tasks = new runtime::Runtime();

  shell::Builder builder;
  builder.executor(tasks->executor());
  builder.plugin_process_launch();
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);
  builder.on_window_event(handle_window_event);
  builder.automation(automation);

  // Uses the default stack of 8 MiB, which is the size the fatal text below names.
  auto context = build_context_on_thread([] { return build_app_context(embedded_asset_table()); });
  if (!context) {
    if (context.error().kind == ContextThreadError::Kind::ThreadNotCreated)
      shell::fatal("unable to create thread with 8MiB stack: " + context.error().text);
    shell::fatal("the generated application context failed during creation: " +
                 context.error().text);
  }

  auto app = builder.build(std::move(*context));
  if (!app) shell::fatal("error while building the application: " + app.error());
  // Registered on the built application's handle, so signals turn into Quit only from here on.
  quit_on_termination_signals(app->handle());
  app->run(handle_run_event);
}

}  // namespace app_lib
