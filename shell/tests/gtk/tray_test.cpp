// The tray menu, chosen over the session bus exactly as a tray host does it (dbusmenu "Event"
// with "clicked"). Needs a private session bus: run under dbus-run-session.
#include "shell/tray.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gobj/handle.hpp"
#include "test_app.hpp"

namespace {

using shell_test::pump_until;
using shell_test::TestApp;
using ::testing::ElementsAre;

using gobj::variant_ptr;

// A connection of its own, as a tray host would have; calls are answered while we pump.
class BusClient {
 public:
  // Opens a connection of its own to the session bus address instead of the process's shared one,
  // so calls come from a different unique name. The message-bus flag makes GIO register with the
  // bus. On failure `connection` stays null.
  BusClient() {
    gobj::error_out error;
    gobj::string_ptr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) {
      ADD_FAILURE() << "no session bus: " << error.message();
      return;
    }
    connection.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!connection) ADD_FAILURE() << "cannot connect: " << error.message();
  }

  // Calls a method and pumps the main loop until the answer; empty on an error reply.
  variant_ptr call(const std::string& dest, const std::string& path, const char* iface,
                   const char* method, GVariant* params) {
    // Lives on this stack frame; the callback reaches it through the user-data pointer.
    struct Pending {
      bool done = false;
      variant_ptr result;
    } pending;
    // With the 5000 ms timeout, an unanswered call also completes, as an error with an empty
    // result.
    g_dbus_connection_call(
        connection.get(), dest.c_str(), path.c_str(), iface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          // The error is not collected, so any error reply simply leaves `result` empty.
          p->result.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
          p->done = true;
        },
        &pending);
    // If pump_until gives up before the reply, returning would leave the pending callback to write
    // into a destroyed frame later, so the process stops instead.
    if (!pump_until([&] { return pending.done; })) std::abort();  // the callback refers to us
    return std::move(pending.result);
  }

  // A property of the StatusNotifierItem at `path`; empty when it cannot be read.
  variant_ptr item_property(const std::string& dest, const std::string& path, const char* name) {
    // Properties.Get answers a tuple holding one variant, which is unwrapped below.
    variant_ptr answer = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!answer) return nullptr;
    GVariant* inner = nullptr;
    // The "v" format hands back a new reference, which variant_ptr takes over.
    g_variant_get(answer.get(), "(v)", &inner);
    return variant_ptr(inner);
  }

  gobj::object_ptr<GDBusConnection> connection;
};

// Finds the ids of the menu's items by label in a GetLayout answer.
void collect_items(GVariant* node, std::map<std::string, int>& ids,
                   std::vector<std::string>& kinds) {
  // Walks the (id, properties, children) tree depth-first in pre-order. Labelled items go into
  // `ids` and `kinds` by label, unlabelled items with a type go into `kinds` only, and the root
  // adds nothing. A repeated label keeps the later id. The "&s" strings borrow from `props` and
  // are copied into the containers before `props` is released.
  gint32 id = 0;
  GVariant* props_raw = nullptr;
  GVariant* children_raw = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props_raw, &children_raw);
  variant_ptr props(props_raw), children(children_raw);
  const char* label = nullptr;
  const char* type = nullptr;
  if (g_variant_lookup(props.get(), "label", "&s", &label)) {
    ids[label] = id;
    kinds.push_back(label);
  } else if (g_variant_lookup(props.get(), "type", "&s", &type)) {
    kinds.push_back(type);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children.get());
  GVariant* child = nullptr;
  // Each entry of the av array is a variant boxing a child node, returned as a new reference.
  while (g_variant_iter_next(&iter, "v", &child)) {
    variant_ptr owned(child);
    collect_items(owned.get(), ids, kinds);
  }
}

TEST(Tray, TheItemOnTheBusHasTheIconNoTitleAndItsMenuClicksReachTheHandler) {
  std::vector<std::string> chosen;
  std::string tray_id;
  shell::Builder builder;
  // Runs during app start; the tray id and the clicked ids are written through references to
  // locals of the test.
  builder.setup([&](shell::AppHandle& app) -> std::expected<void, std::string> {
    shell::TrayIconSettings settings;
    settings.icon = shell::RgbaImage::copy_of(shell::default_window_icon(app));
    settings.menu.entries = {shell::MenuItem{"open", "Open"}, shell::MenuItem{"pause", "Pause"},
                             shell::Separator{}, shell::MenuItem{"quit", "Quit"}};
    settings.on_menu_event = [&](const shell::AppHandle&, const std::string& id) {
      // A click arrives over the bus, yet the handler must be called on the main thread.
      EXPECT_TRUE(shell::main_thread::is_current());
      chosen.push_back(id);
    };
    auto built = shell::build_tray_icon(app, std::move(settings));
    if (!built) return std::unexpected(built.error());
    tray_id = *built;
    return {};
  });
  TestApp app(std::move(builder));
  ASSERT_TRUE(app.start());
  ASSERT_FALSE(tray_id.empty());

  // The item is looked up under the unique name of this process's shared session connection. The
  // block drops the extra reference at once.
  std::string us;
  {
    gobj::object_ptr<GDBusConnection> own(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(own);
    us = g_dbus_connection_get_unique_name(own.get());
  }

  BusClient host;
  ASSERT_TRUE(host.connection);
  const std::string item_path = "/org/ayatana/NotificationItem/" + tray_id;

  // The item registers itself asynchronously; ask until its Menu property is there.
  std::string menu_path;
  // Each attempt's call also pumps the main loop, which gives the registration time to run.
  ASSERT_TRUE(pump_until([&] {
    variant_ptr menu = host.item_property(us, item_path, "Menu");
    if (!menu) return false;
    menu_path = g_variant_get_string(menu.get(), nullptr);
    return true;
  }));

  // No title: a host would show one on hover.
  variant_ptr title = host.item_property(us, item_path, "Title");
  ASSERT_TRUE(title);
  EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "");

  // The icon is the default window icon, written to a file of the tray's own.
  variant_ptr icon_name = host.item_property(us, item_path, "IconName");
  ASSERT_TRUE(icon_name);
  // Here IconName carries a file path rather than a theme name.
  std::filesystem::path icon_file = g_variant_get_string(icon_name.get(), nullptr);
  EXPECT_EQ(icon_file.filename(), tray_id + ".png");
  gobj::object_ptr<GdkPixbuf> written(gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr));
  ASSERT_TRUE(written) << icon_file;
  EXPECT_EQ(gdk_pixbuf_get_width(written.get()), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(written.get()), 16);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(written.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(written.get());
  const auto& expected = shell::default_window_icon(app.handle()).rgba;
  // A rowstride of 64 is 16 pixels times 4 bytes with no padding, so the 1024 pixel bytes can be
  // compared with the RGBA data byte for byte.
  bool same = gdk_pixbuf_get_rowstride(written.get()) == 64;
  for (std::size_t i = 0; same && i < expected.size(); ++i) same = pixels[i] == expected[i];
  EXPECT_TRUE(same);

  std::map<std::string, int> ids;
  std::vector<std::string> kinds;
  // The arguments ask from the root (id 0), to any depth (-1), for all properties (an empty list).
  // Both containers are cleared before each retry so that a partial layout does not linger.
  ASSERT_TRUE(pump_until([&] {
    variant_ptr layout = host.call(us, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
    variant_ptr owned_root(root);
    ids.clear();
    kinds.clear();
    collect_items(owned_root.get(), ids, kinds);
    // Three items: Open, Pause and Quit; the separator has no label, so it is not counted.
    return ids.size() == 3;
  }));
  EXPECT_THAT(kinds, ElementsAre("Open", "Pause", "separator", "Quit"));

  // Clicking in an order other than the menu's proves that each id reaches its own entry. The
  // Event arguments are the item id, "clicked", an int32 0 as data and a timestamp of 0.
  for (const char* label : {"Pause", "Open", "Quit"}) {
    variant_ptr done =
        host.call(us, menu_path, "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", ids.at(label), "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(done) << label;
  }
  // The handler may run after the Event reply, so the main loop is pumped until all three have
  // arrived.
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 3; }));
  EXPECT_THAT(chosen, ElementsAre("pause", "open", "quit"));
}

TEST(Tray, BadSettingsAreRefused) {
  struct Case {
    shell::TrayIconSettings settings;
    const char* error;
  };
  std::vector<Case> cases;
  // Three bytes cannot fill a 16x16 image at 4 bytes a pixel, which needs 1024.
  cases.push_back({{std::nullopt, {{1, 2, 3}, 16, 16}, {}, true, {}}, "do not make a 16x16"});
  // A valid 1x1 icon (4 bytes), so that only the menu is at fault.
  cases.push_back({{std::nullopt,
                    {std::vector<std::uint8_t>(4), 1, 1},
                    {{shell::MenuItem{"", "Nameless"}}},
                    true,
                    {}},
                   "without an id"});
  cases.push_back({{std::nullopt,
                    {std::vector<std::uint8_t>(4), 1, 1},
                    {{shell::MenuItem{"a", "A"}, shell::MenuItem{"a", "B"}}},
                    true,
                    {}},
                   "used twice"});
  TestApp app;
  ASSERT_TRUE(app.start());
  // Each case's settings are moved into the call, so each case is used once.
  for (auto& c : cases) {
    auto built = shell::build_tray_icon(app.handle(), std::move(c.settings));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error(), ::testing::HasSubstr(c.error));
  }
  // Off the main thread nothing is built.
  std::string error;
  // The app handle is copied into the thread; join ensures `error` is written before it is
  // checked.
  std::thread([&, h = app.handle()] {
    shell::TrayIconSettings settings;
    settings.icon = {std::vector<std::uint8_t>(4), 1, 1};
    auto built = shell::build_tray_icon(h, std::move(settings));
    error = built ? "" : built.error();
  }).join();
  EXPECT_THAT(error, ::testing::HasSubstr("main thread"));
}

}  // namespace
