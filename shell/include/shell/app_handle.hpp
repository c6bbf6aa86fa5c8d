#pragma once
// The application handle: what commands, tasks and event handlers hold to reach the running
// application. Copies are cheap (one shared pointer) and may be used from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace shell {

namespace detail {
struct AppCore;  // defined in shell/src/base
}

struct AppContext;

class Window;

class AppHandle {
 public:
  // A handle with managed state and an executor but no GUI (windows and exit requests are not
  // there until a GUI layer attaches itself). The app builder makes the real one.
  static AppHandle create(boost::asio::any_io_executor executor);

  // Registers `T`, built from `args`, as managed state. Returns false (and keeps the first)
  // when a `T` is managed already. The state lives as long as any handle.
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The managed `T`. Its absence is a programming error: the process ends (fatal, exit 101).
  template <class T>
  T& state() const {
    void* found = find_erased(typeid(T));
    if (!found) state_missing(typeid(T));
    return *static_cast<T*>(found);
  }

  // The managed `T`, or nullptr when none is registered (yet).
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_erased(typeid(T)));
  }

  // The managed `T`, or the error "state not managed: <type>" for a command to reply.
  template <class T>
  std::expected<T*, std::string> require_state() const {
    if (T* found = try_state<T>()) return found;
    return std::unexpected(state_missing_text(typeid(T)));
  }

  // The runtime's executor; every task of the application runs there.
  boost::asio::any_io_executor executor() const;
  // Starts a detached task on the runtime; an exception that escapes it is logged, not thrown.
  void spawn(boost::asio::awaitable<void> task) const;

  // The window with this label, or nothing.
  std::optional<Window> get_window(std::string_view label) const;

  // Asks the application to end with `code`. The request goes through the run-event handler,
  // which may prevent it; it is raised on the main thread (queued when called elsewhere).
  void exit(int code) const;

  // The context the app was built from; nullptr for a handle made with create().
  const AppContext* context() const;

  // The application's data folder: $XDG_DATA_HOME (default ~/.local/share) joined with the
  // configured identifier, and `relative` inside it. Nothing is created.
  std::expected<std::filesystem::path, std::string> resolve_app_data(
      std::string_view relative = {}) const;

  // For the GUI layer.
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* find_erased(std::type_index type) const;
  [[noreturn]] static void state_missing(const std::type_info& type);
  static std::string state_missing_text(const std::type_info& type);

  std::shared_ptr<detail::AppCore> core_;
};

// A window of the application, found by its label. The GUI work is done on the main thread:
// called there, the result is the real outcome; called from another thread, the work is queued
// and the result only says that it was.
class Window {
 public:
  const std::string& label() const { return label_; }
  AppHandle app_handle() const { return AppHandle(core_); }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  // Brings the window forward with the input focus.
  std::expected<void, std::string> set_focus() const;

  Window(std::shared_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace shell
