/*
 * Implements the application handle over a shared AppCore. Typed state lives in a type-keyed map
 * under the core's mutex. The handle also gives the per-user data folder, the task executor and
 * window lookup, and it sends window and exit requests. Those requests reach the Platform on the
 * main thread: directly when called there, otherwise by posting work that captures the core, so
 * the core outlives the handle until the work runs.
 */
#include "shell/app_handle.hpp"

#include <cxxabi.h>
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/app_core.hpp"
#include "runtime/runtime.hpp"
#include "shell/main_thread.hpp"

namespace shell {

namespace {

// Demangles the type name for error text and falls back to the raw name when demangling fails;
// free releases the demangler's buffer and does nothing on null.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

std::expected<void, std::string> window_op(const std::shared_ptr<detail::AppCore>& core,
                                           const std::string& label, detail::WindowOp op) {
  // On the main thread the platform's own result comes back, and the call fails when no platform
  // is attached.
  if (main_thread::is_current()) {
    auto platform = core->current_platform();
    if (!platform) return std::unexpected(std::string("the application has no windows"));
    return platform->window_op(label, op);
  }
  // Off the main thread the work is posted and success is returned at once. The later result is
  // dropped, and a missing platform is skipped silently.
  main_thread::post([core, label, op] {
    if (auto platform = core->current_platform()) (void)platform->window_op(label, op);
  });
  return {};
}

}  // namespace

AppHandle AppHandle::create(boost::asio::any_io_executor executor) {
  return AppHandle(std::make_shared<detail::AppCore>(std::move(executor)));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(core_->mutex);
  // Returns false when the type is already managed; the existing value is kept, not replaced.
  return core_->states.emplace(type, std::move(value)).second;
}

void* AppHandle::find_erased(std::type_index type) const {
  std::shared_lock lock(core_->mutex);
  auto it = core_->states.find(type);
  // A raw pointer is handed out; it stays valid because entries are never erased while the core
  // lives.
  return it == core_->states.end() ? nullptr : it->second.get();
}

std::string AppHandle::state_missing_text(const std::type_info& type) {
  return fmt::format("state not managed: {}", type_name(type));
}

void AppHandle::state_missing(const std::type_info& type) {
  // A missing state is fatal: the process exits with code 101.
  fatal(fmt::format("{} (call manage() before looking it up)", state_missing_text(type)));
}

const AppContext* AppHandle::context() const {
  return core_->context.get();
}

std::expected<std::filesystem::path, std::string> AppHandle::resolve_app_data(
    std::string_view relative) const {
  const AppContext* app = context();
  if (!app || app->config.identifier.empty())
    return std::unexpected(std::string("the application has no identifier"));
  // Example: XDG_DATA_HOME unset, HOME=/home/u, identifier com.x and relative db/a give
  // /home/u/.local/share/com.x/db/a; an empty relative gives the app folder itself.
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
  if (data_home && *data_home == '/') {
    base = data_home;
  } else if (home && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(
        std::string("unknown data folder: neither XDG_DATA_HOME nor HOME is set"));
  }
  std::filesystem::path folder = base / app->config.identifier;
  std::filesystem::path inner(relative);
  // An absolute relative path is refused, because joining it with / would replace the data folder
  // entirely.
  if (inner.is_absolute())
    return std::unexpected(fmt::format("{} is not a path inside the data folder", relative));
  return inner.empty() ? folder : folder / inner;
}

boost::asio::any_io_executor AppHandle::executor() const {
  return core_->executor;
}

void AppHandle::spawn(boost::asio::awaitable<void> task) const {
  // Detached: nothing waits for the task or its result.
  runtime::spawn_detached(core_->executor, std::move(task));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::shared_lock lock(core_->mutex);
  // Only labels in the core's window set are found; the Window holds the shared core and the
  // label.
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(core_, *it);
}

void AppHandle::exit(int code) const {
  // Runs inline on the main thread and is queued otherwise; with no platform attached the request
  // is dropped.
  main_thread::run([core = core_, code] {
    if (auto platform = core->current_platform()) platform->request_exit(code);
  });
}

std::expected<void, std::string> Window::show() const {
  return window_op(core_, label_, detail::WindowOp::Show);
}
std::expected<void, std::string> Window::hide() const {
  return window_op(core_, label_, detail::WindowOp::Hide);
}
std::expected<void, std::string> Window::set_focus() const {
  return window_op(core_, label_, detail::WindowOp::Focus);
}

}  // namespace shell
