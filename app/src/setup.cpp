/*
 * Sets the application up and handles its tray. The set-up hook builds the tray icon first, then
 * registers AppState, then starts the sidecar and parks its child handle in AppState's locked
 * slot. Quit, from the tray or from SIGTERM, SIGINT and SIGHUP through GLib's main loop, sets
 * quitting and takes the child out of the slot to stop its tree. It then stops the page's launched
 * processes and asks to exit, an exit that handle_run_event now allows.
 */
#include "setup.hpp"

#include <fmt/core.h>
#include <glib-unix.h>
#include <signal.h>

#include <optional>
#include <utility>

#include "app_state.hpp"
#include "logging.hpp"

namespace app_lib {

namespace {

std::expected<void, std::string> set_up(shell::AppHandle& app, const SidecarOptions& options) {
  shell::TrayIconSettings tray;
  // The icon is copied from the default window icon rather than shared with it.
  tray.icon = shell::RgbaImage::copy_of(shell::default_window_icon(app));
  tray.menu = tray_menu();
  tray.show_menu_on_left_click = true;
  tray.on_menu_event = handle_tray_menu_event;
  if (auto built = shell::build_tray_icon(app, std::move(tray)); !built)
    return std::unexpected(built.error());

  // Registered only after the tray exists, and before the sidecar starts, because the child handle
  // is stored in this state.
  app.manage<AppState>();

  auto child = start_sidecar(app, options);
  if (child) {
    auto slot = app.state<AppState>().sidecar_child.lock();
    *slot = std::move(*child);
  } else {
    // A sidecar failure is only written out; set-up still succeeds.
    write_stderr_line(fmt::format("failed to start ollama sidecar: {}", child.error()));
  }
  return {};
}

}  // namespace

shell::Menu tray_menu() {
  return {{shell::MenuItem{"open", "Open", true}, shell::MenuItem{"pause", "Pause", true},
           shell::Separator{}, shell::MenuItem{"quit", "Quit", true}}};
}

std::expected<void, std::string> setup_app(shell::AppHandle& app) {
  return set_up(app, SidecarOptions{});
}

shell::SetupHook make_setup_hook(SidecarOptions options) {
  // The options live in the closure; each call of the hook starts the sidecar with a copy of them.
  return [options = std::move(options)](shell::AppHandle& app) { return set_up(app, options); };
}

void handle_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "pause") {
    if (auto* state = app.try_state<AppState>()) flip_paused(*state);
  } else if (item_id == "open") {
    if (auto window = app.get_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (item_id == "quit") {
    if (auto* state = app.try_state<AppState>()) {
      // Set before app.exit below, so the run-event handler lets that exit through.
      state->quitting.store(true, std::memory_order_relaxed);
      // Held until the tree is gone: nothing else may see a half-stopped sidecar.
      auto slot = state->sidecar_child.lock();
      // The slot is left empty, so a later Quit, such as a signal after the tray's Quit, finds no
      // child and stops nothing twice.
      std::optional<shell::Child> child = std::exchange(*slot, std::nullopt);
      if (child) stop_sidecar(std::move(*child));
    }
    // What the page started goes too.
    if (const auto* launch = app.try_state<shell::ProcessLaunch>()) launch->stop_all();
    app.exit(0);
  }
}

void quit_on_termination_signals(const shell::AppHandle& app) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal_number,
        [](gpointer data) -> gboolean {
          handle_tray_menu_event(*static_cast<shell::AppHandle*>(data), "quit");
          // The source stays installed, so each repeated signal runs the quit path again. The
          // AppHandle copy belongs to the source and is deleted by its destroy callback.
          return G_SOURCE_CONTINUE;
        },
        new shell::AppHandle(app),
        [](gpointer data) { delete static_cast<shell::AppHandle*>(data); });
  }
}

}  // namespace app_lib
