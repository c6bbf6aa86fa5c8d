// The application in a real window: the set-up hook with its tray and sidecar, closing and
// opening the window, Quit, and the page's calls reaching the commands. Needs a display and a
// session bus (scripts/with-desktop, their launcher under ctest).
#include "setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_config/app_config.hpp"
#include "app_harness.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "gtk/app_impl.hpp"
#include "run.hpp"
#include "testing/http_fixture.hpp"

namespace {

using app_test::pump_until;
using app_test::ScopedEnv;
using app_test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The application as run() assembles it, with the backend and the sidecar's folder of the
// test's own, started without handing over the main loop for good.
class GuiApp : public ::testing::Test {
 protected:
  void build(app_lib::SidecarOptions sidecar, bool broken_icon = false) {
    backend_.on("GET", "/leaderboard", http_fixture::Reply::json("[]"));
    app_lib::CommandOptions commands = app_lib::CommandOptions::defaults();
    commands.backend_url = backend_.url();
    commands.login.backend_url = backend_.url();
    auto context = app_lib::build_app_context(app_lib::embedded_asset_table());
    ASSERT_TRUE(context) << context.error();
    if (broken_icon) context->default_window_icon.width += 1;  // pixels that make no image
    shell::Builder builder;
    builder.executor(rt_.executor())
        .plugin_process_launch()
        .invoke_handler(app_lib::make_command_dispatcher(std::move(commands)))
        .setup(app_lib::make_setup_hook(std::move(sidecar)))
        .on_window_event(app_lib::handle_window_event);
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    app_->impl().exit_process = [this](int code) { exit_codes_.push_back(code); };
  }
  void start() {
    auto started = app_->impl().start(app_lib::handle_run_event);
    ASSERT_TRUE(started) << started.error();
  }

  shell::AppHandle handle() { return app_->handle(); }
  app_lib::AppState& state() { return handle().state<app_lib::AppState>(); }
  GtkWidget* window() { return GTK_WIDGET(app_->impl().main_window()->window); }
  std::filesystem::path models_dir() const {
    return data_.path() / "com.orvek.tesselin" / "ollama-models";
  }

  TempDir data_;
  ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
  http_fixture::Server backend_;
  std::shared_ptr<app_test::LineLog> log_ = std::make_shared<app_test::LineLog>();
  runtime::Runtime rt_{2};
  std::optional<shell::App> app_;
  std::vector<int> exit_codes_;
};

TEST_F(GuiApp, WithoutTheProgramSetUpSaysSoAndTheAppRunsOn) {
  build({});  // "ollama" beside the test executable: there is none
  ::testing::internal::CaptureStderr();
  start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A line of its own, not a log record.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(err.substr(at, end - at));
  EXPECT_THAT(lines, Contains("failed to start ollama sidecar: spawn ollama: No such file or "
                              "directory (os error 2)"))
      << err;
  EXPECT_TRUE(std::filesystem::is_directory(models_dir()));
  EXPECT_FALSE(state().sidecar_child.lock()->has_value());

  // The page's polls reach the commands: the leaderboard goes to the backend.
  EXPECT_TRUE(pump_until([&] { return backend_.request_count() > 0; }, 20s));
  EXPECT_EQ(backend_.requests().front().path, "/leaderboard");

  // Only Quit ends the application.
  handle().exit(0);
  EXPECT_TRUE(exit_codes_.empty());
  app_lib::handle_tray_menu_event(handle(), "quit");
  EXPECT_THAT(exit_codes_, ElementsAre(0));
}

TEST_F(GuiApp, ATrayIconThatCannotBeBuiltFailsSetUpBeforeAnythingElse) {
  build({}, /*broken_icon=*/true);
  auto started = app_->impl().start(app_lib::handle_run_event);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), ::testing::StartsWith("Failed to setup app: tray icon: "));
  EXPECT_FALSE(handle().try_state<app_lib::AppState>());
  EXPECT_FALSE(std::filesystem::exists(models_dir()));  // the sidecar was never started
}

TEST_F(GuiApp, CloseHidesTheWindowAndOpenBringsItBack) {
  build({});
  ::testing::internal::CaptureStderr();
  start();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window()); }, 10s));
  WebKitWebView* view = app_->impl().main_window()->view;
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 10s));

  struct Case {
    const char* who;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"the user", [&] { gtk_window_close(GTK_WINDOW(window())); }},
      {"the page",
       [&] {
         webkit_web_view_evaluate_javascript(view, "window.close()", -1, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    c.close();
    ASSERT_TRUE(pump_until(
        [&] { return !handle().get_window("main") || !gtk_widget_get_visible(window()); }, 10s));
    ASSERT_TRUE(handle().get_window("main"));  // hidden, not gone
    EXPECT_TRUE(exit_codes_.empty());

    app_lib::handle_tray_menu_event(handle(), "open");
    EXPECT_TRUE(gtk_widget_get_visible(window()));
  }
  // Pause from the tray is what the page reads next.
  app_lib::handle_tray_menu_event(handle(), "pause");
  EXPECT_TRUE(state().paused.load());
}

TEST_F(GuiApp, QuitStopsTheRunningSidecarAndExitsWithZero) {
  TempDir programs;
  programs.script("ollama", "sleep 300 &\necho \"helper $!\"\nwait\n");
  build({programs.path(), log_->writer()});
  start();
  ASSERT_TRUE(state().sidecar_child.lock()->has_value());
  ASSERT_TRUE(log_->wait_for([](const auto& lines) { return !lines.empty(); }));
  const pid_t helper =
      std::stoi(log_->lines().front().substr(std::string("[ollama] helper ").size()));
  const pid_t server = static_cast<pid_t>((*state().sidecar_child.lock())->pid());

  app_lib::handle_tray_menu_event(handle(), "quit");
  EXPECT_TRUE(state().quitting.load());
  EXPECT_FALSE(state().sidecar_child.lock()->has_value());
  EXPECT_TRUE(app_test::process_gone(server));
  EXPECT_TRUE(app_test::process_gone(helper));
  EXPECT_THAT(exit_codes_, ElementsAre(0));
}

}  // namespace
