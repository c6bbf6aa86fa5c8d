#pragma once
// The GTK side of the app. Internal: the public face is shell/app.hpp; tests of the shell
// itself reach in here to drive the app without handing it the main loop for good.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_core.hpp"
#include "base/bridge.hpp"
#include "gobj/handle.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace shell::detail {

class AppImpl;

struct WindowEntry {
  AppImpl* app = nullptr;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool destroyed = false;
};

class AppImpl final : public Platform {
 public:
  AppImpl(Builder builder, std::shared_ptr<const AppContext> context);
  ~AppImpl() override;

  const AppHandle& handle() const { return handle_; }
  const AppContext& context() const { return *context_; }

  // Everything of run() before the main loop: GTK, the windows, the set-up hook, Ready.
  std::expected<void, std::string> start(RunEventHandler handler);
  [[noreturn]] void run(RunEventHandler handler);

  // How the process ends once an exit request went through; tests replace it.
  std::function<void(int)> exit_process;

  WindowEntry* window(std::string_view label);
  WindowEntry* main_window();  // the first configured window

  // The application's own origin: "<scheme>://localhost", or the development server's.
  const std::string& scheme() const { return scheme_; }
  const std::string& global_name() const { return global_name_; }
  std::string start_url(const WindowConfig& window) const;
  bool is_own_origin(std::string_view uri) const;
  // Where the view may go: pages of the own origin, and the blank documents of new frames.
  bool may_navigate(std::string_view uri) const;
  // The own origin as a user-script URL pattern ("<scheme>://<host>/*").
  std::string own_origin_pattern() const;

  // Platform
  std::expected<void, std::string> window_op(const std::string& label, WindowOp op) override;
  void request_exit(int code) override { raise_exit(code); }
  void raise_exit(std::optional<int> code);

  // From the web view layer, on the main thread.
  void on_script_message(WindowEntry& entry, JSCValue* value, WebKitScriptMessageReply* reply);
  void emit_window_event(WindowEntry& entry, WindowEvent& event);
  void window_destroyed(WindowEntry& entry);

  // Objects (tray icons) that live as long as the app.
  void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }
  // A bus connection whose queued messages must go out before the process ends.
  void flush_at_exit(gobj::object_ptr<GDBusConnection> bus) { buses_.push_back(std::move(bus)); }
  // A folder of this process's own (the tray's icons) that goes when the application ends.
  void remove_at_exit(std::filesystem::path folder);

  bool automation() const { return automation_; }

 private:
  void create_web_context();
  std::expected<void, std::string> create_window(const WindowConfig& config);
  void register_builtins();
  void finish(int code);
  void emit_run_event(RunEvent event);  // the handler sees the event's own Prevention

  std::shared_ptr<const AppContext> context_;
  std::unique_ptr<runtime::Runtime> own_runtime_;
  AppHandle handle_;
  CommandHandler invoke_handler_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_handlers_;
  RunEventHandler run_handler_;
  bool automation_ = false;
  bool process_launch_ = false;
  bool loop_running_ = false;
  bool exiting_ = false;
  std::optional<int> exit_code_;

  std::string scheme_;
  std::string global_name_;
  std::string token_;
  std::optional<Origin> own_origin_;
  std::unique_ptr<Router> router_;
  gobj::object_ptr<WebKitWebContext> web_context_;
  std::vector<std::unique_ptr<WindowEntry>> windows_;
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<gobj::object_ptr<GDBusConnection>> buses_;
  std::vector<std::filesystem::path> exit_folders_;

  friend void register_builtin_commands(AppImpl& app, Router& router, bool process_launch);
};

// The built-in "plugin:" commands, in builtins.cpp.
void register_builtin_commands(AppImpl& app, Router& router, bool process_launch);

// The app behind a handle, when the handle belongs to a built app (main thread only).
AppImpl* app_of(const AppHandle& handle);

// Names derived from the product name, so the shell itself names no application.
std::string scheme_for(std::string_view product_name);
std::string global_object_for(std::string_view product_name);

}  // namespace shell::detail
