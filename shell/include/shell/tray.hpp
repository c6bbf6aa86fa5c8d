#pragma once
// The tray icon and its menu (an AppIndicator on Linux). Built on the main thread, usually in
// the set-up hook; the shell keeps the icon and its menu for the application's life.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"

namespace shell {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct Separator {};
using MenuEntry = std::variant<MenuItem, Separator>;

struct Menu {
  std::vector<MenuEntry> entries;
};

// An owned RGBA image, 4 bytes a pixel, rows from the top.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static RgbaImage copy_of(const Icon& icon) {
    return {{icon.rgba.begin(), icon.rgba.end()}, icon.width, icon.height};
  }
};

// Called on the main thread with the id of the chosen menu item.
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& item_id)>;

struct TrayIconSettings {
  std::optional<std::string> id;  // the shell picks one when not set
  RgbaImage icon;
  Menu menu;
  // AppIndicator hosts open the menu on either click; kept so callers can say what they want.
  bool show_menu_on_left_click = true;
  MenuEventHandler on_menu_event;
};

// Shows the icon in the notification area (or waits for a tray host to appear: without one the
// program still runs). Fails for an image whose size does not match its pixels, an empty or
// duplicate item id, or a call off the main thread. Returns the icon's id.
std::expected<std::string, std::string> build_tray_icon(const AppHandle& app,
                                                        TrayIconSettings settings);

// The context's default window icon; the set-up hook makes the tray icon from it.
const Icon& default_window_icon(const AppHandle& app);

}  // namespace shell
