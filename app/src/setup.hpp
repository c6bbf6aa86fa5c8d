#pragma once
// The set-up hook (tray icon, AppState, sidecar) and the tray menu's handler.
#include <expected>
#include <string>

#include "shell/app.hpp"
#include "shell/tray.hpp"
#include "sidecar.hpp"

namespace app_lib {

// Open, Pause, a separator, Quit.
shell::Menu tray_menu();

// Builds the tray icon, registers a new AppState and starts the sidecar. Fails only when the
// tray icon cannot be built; a sidecar that does not start is reported on the standard error
// stream and the application runs on without it.
std::expected<void, std::string> setup_app(shell::AppHandle& app);
// The same hook with the sidecar started as `options` say.
shell::SetupHook make_setup_hook(SidecarOptions options);

// "open" shows and focuses the window "main", "pause" flips the pause flag, "quit" stops the
// sidecar's process tree and every process the page started, and asks to exit with code 0;
// any other id does nothing.
void handle_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);

// SIGTERM, SIGINT and SIGHUP end the application as Quit does, handled on the main loop.
void quit_on_termination_signals(const shell::AppHandle& app);

}  // namespace app_lib
