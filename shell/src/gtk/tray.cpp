// The tray icon as an AppIndicator. Its menu is exported on the session bus (dbusmenu), which
// is how tray hosts show it and send clicks back.
#include "shell/tray.hpp"

#include <fmt/core.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "gobj/handle.hpp"
#include "gobj/signal.hpp"
#include "gtk/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace shell {

namespace {

struct TrayIcon;

struct ItemRef {
  TrayIcon* tray;
  std::string id;
};

struct TrayIcon {
  AppHandle app;
  gobj::object_ptr<AppIndicator> indicator;
  gobj::object_ptr<GtkWidget> menu;  // our own reference; destroyed and released with the icon
  std::filesystem::path icon_file;
  MenuEventHandler handler;
  std::list<ItemRef> items;

  explicit TrayIcon(AppHandle a) : app(std::move(a)) {}
  ~TrayIcon() {
    indicator.reset();
    if (menu) gtk_widget_destroy(menu.get());
    std::error_code ignored;
    if (!icon_file.empty()) {
      std::filesystem::remove(icon_file, ignored);
      std::filesystem::remove(icon_file.parent_path(), ignored);  // when no other icon is in it
    }
  }
};

void on_activate(GtkMenuItem*, ItemRef* ref) {
  if (ref->tray->handler)
    fatal_on_exception([ref] { ref->tray->handler(ref->tray->app, ref->id); });
}

constexpr std::string_view kFolderPrefix = "shell-tray-";

// The folders of earlier runs that ended without removing theirs (killed, say): those whose
// process is gone.
void clear_left_folders(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> left;
  std::error_code error;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string digits = name.substr(kFolderPrefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about
    left.push_back(it->path());
  }
  for (const auto& folder : left) std::filesystem::remove_all(folder, error);
}

// The indicator wants an icon file: the pixels go to a PNG of our own, in a folder of this
// process that goes when it ends.
std::expected<std::filesystem::path, std::string> write_icon(detail::AppImpl& impl,
                                                             const RgbaImage& icon,
                                                             const std::string& id) {
  if (!is_rgba_image(icon.rgba.size(), icon.width, icon.height))
    return std::unexpected(fmt::format("tray icon: {} bytes do not make a {}x{} RGBA image",
                                       icon.rgba.size(), icon.width, icon.height));
  const char* runtime_dir = g_get_user_runtime_dir();
  const std::filesystem::path base(runtime_dir && *runtime_dir ? runtime_dir : g_get_tmp_dir());
  static std::once_flag cleared;
  std::call_once(cleared, [&] { clear_left_folders(base); });
  std::filesystem::path dir = base / fmt::format("{}{}", kFolderPrefix, ::getpid());
  impl.remove_at_exit(dir);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    return std::unexpected(fmt::format("tray icon folder {}: {}", dir.string(), error.message()));
  std::filesystem::path file = dir / (id + ".png");

  gobj::object_ptr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  gobj::error_out error_saving;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error_saving.out(), nullptr))
    return std::unexpected(
        fmt::format("tray icon file {}: {}", file.string(), error_saving.message()));
  return file;
}

// The indicator treats an empty title as none and then publishes the application name, which
// GLib takes from the program's name. An empty application name keeps the title empty; GLib
// accepts the name only once per process.
void set_empty_title(AppIndicator* indicator) {
  static std::once_flag named;
  std::call_once(named, [] { g_set_application_name(""); });
  app_indicator_set_title(indicator, "");
}

std::string sanitize_id(std::string_view text) {
  std::string id;
  for (char c : text) id.push_back(g_ascii_isalnum(c) ? c : '_');
  return id.empty() ? std::string("tray") : id;
}

}  // namespace

const Icon& default_window_icon(const AppHandle& app) {
  static const Icon none{};
  const AppContext* context = app.context();
  return context ? context->default_window_icon : none;
}

std::expected<std::string, std::string> build_tray_icon(const AppHandle& app,
                                                        TrayIconSettings settings) {
  if (!main_thread::is_current())
    return std::unexpected(std::string("tray icon: must be built on the main thread"));
  detail::AppImpl* impl = detail::app_of(app);
  if (!impl) return std::unexpected(std::string("tray icon: the application is not running"));

  std::set<std::string> ids;
  for (const auto& entry : settings.menu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      if (item->id.empty()) return std::unexpected(std::string("menu item without an id"));
      if (!ids.insert(item->id).second)
        return std::unexpected(fmt::format("menu item id {} is used twice", item->id));
    }
  }

  static std::atomic<int> counter{0};
  std::string id =
      settings.id
          ? sanitize_id(*settings.id)
          : fmt::format("{}_tray_{}", sanitize_id(impl->context().config.product_name), ++counter);
  auto file = write_icon(*impl, settings.icon, id);
  if (!file) return std::unexpected(file.error());

  auto tray = std::make_shared<TrayIcon>(app);
  tray->icon_file = *file;
  tray->handler = std::move(settings.on_menu_event);

  tray->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  for (const auto& entry : settings.menu.entries) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      widget = gtk_menu_item_new_with_label(item->text.c_str());
      gtk_widget_set_sensitive(widget, item->enabled);
      ItemRef& ref = tray->items.emplace_back(ItemRef{tray.get(), item->id});
      gobj::connect(GTK_MENU_ITEM(widget), "activate", on_activate, &ref);
    } else {
      widget = gtk_separator_menu_item_new();
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu.get()), widget);
  }
  gtk_widget_show_all(tray->menu.get());

  // An absolute file name rather than a theme path: the indicator's fallback for a missing tray
  // host reads past the end of the icon theme's search path when a theme path is set.
  tray->indicator.reset(
      app_indicator_new(id.c_str(), file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!tray->indicator)
    return std::unexpected(std::string("tray icon: cannot create the indicator"));
  app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(tray->indicator.get(), GTK_MENU(tray->menu.get()));
  // No title: without one the indicator would publish the program's name, which hosts show.
  set_empty_title(tray->indicator.get());
  // The menu answers its clicks on the shared session connection.
  if (gobj::object_ptr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)})
    impl->flush_at_exit(std::move(bus));

  impl->keep(tray);
  return id;
}

}  // namespace shell
