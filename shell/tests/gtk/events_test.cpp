// Window and run events: close requests, exit requests, the set-up hook, the real loop's exit.
#include "shell/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test_app.hpp"

namespace {

using shell_test::pump_until;
using shell_test::TestApp;
using ::testing::ElementsAre;

// The application's close rule: hide the window and keep it.
shell::Builder hide_on_close(std::vector<std::string>* seen = nullptr) {
  shell::Builder builder;
  // The handler receives every window event but acts only on CloseRequested; Destroyed is only
  // recorded.
  builder.on_window_event([seen](const shell::Window& window, shell::WindowEvent& event) {
    if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
      if (seen) seen->push_back("close " + window.label());
      (void)window.hide();
      // Preventing the close keeps the window and its page. Without it the close goes through, as
      // the second test shows.
      close->prevent_close();
    }
    // A Destroyed entry in seen would reveal that a close went through despite the handler.
    if (seen && std::holds_alternative<shell::Destroyed>(event)) seen->push_back("destroyed");
  });
  return builder;
}

TEST(WindowEvents, ACloseRequestThatIsPreventedOnlyHidesTheWindow) {
  std::vector<std::string> seen;
  TestApp app(hide_on_close(&seen));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_page());
  // The marker shows later that the page was kept rather than reloaded when the window is shown
  // again.
  ASSERT_TRUE(app.eval_sync("window.marker = 42; return true;"));

  // gtk_window_close raises the same close request a user's close would.
  gtk_window_close(app.window());
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(app.window())); }));
  EXPECT_THAT(seen, ElementsAre("close main"));
  auto window = app.handle().get_window("main");
  ASSERT_TRUE(window);
  // A prevented close does not turn into an exit request.
  EXPECT_TRUE(app.exit_requests.empty());

  // Shown again, with its page as it was.
  EXPECT_TRUE(window->show());
  EXPECT_TRUE(window->set_focus());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app.window())));
  auto marker = app.eval_sync("return window.marker;");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->value, 42);
}

TEST(WindowEvents, ACloseLetThroughDestroysTheWindowAndAsksToExit) {
  std::vector<std::string> seen;
  shell::Builder builder;
  builder.on_window_event([&](const shell::Window&, shell::WindowEvent& event) {
    if (std::holds_alternative<shell::CloseRequested>(event)) seen.emplace_back("close");
    if (std::holds_alternative<shell::Destroyed>(event)) seen.emplace_back("destroyed");
  });
  TestApp app(std::move(builder));
  ASSERT_TRUE(app.start());
  // Set after start so that the exit following the last window's destruction is let through.
  // exit_process only records the code, so the test process keeps running.
  app.allow_exit = true;
  gtk_window_close(app.window());
  ASSERT_TRUE(pump_until([&] { return !app.exit_codes.empty(); }));
  EXPECT_THAT(seen, ElementsAre("close", "destroyed"));
  EXPECT_FALSE(app.handle().get_window("main"));
  // The request raised by the window going away carries no code, yet the recorded exit code is 0.
  EXPECT_THAT(app.exit_requests, ElementsAre(std::nullopt));
  EXPECT_THAT(app.exit_codes, ElementsAre(0));
}

TEST(WindowEvents, ThePageClosingItselfIsACloseRequestLikeTheUsers) {
  std::vector<std::string> seen;
  TestApp app(hide_on_close(&seen));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.eval_sync("window.marker = 7; return true;"));
  ASSERT_TRUE(app.eval_sync("window.close(); return true;"));
  // Either outcome ends the wait, gone or hidden; the expectations below decide which one
  // happened.
  ASSERT_TRUE(pump_until([&] {
    return !app.handle().get_window("main") || !gtk_widget_get_visible(GTK_WIDGET(app.window()));
  }));
  EXPECT_THAT(seen, ElementsAre("close main"));
  EXPECT_TRUE(app.exit_requests.empty());

  // The window is still there to be shown again, with its page.
  auto window = app.handle().get_window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->show());
  auto marker = app.eval_sync("return window.marker;");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->value, 7);
}

TEST(RunEvents, ExitRequestsAreRefusedUntilTheHandlerLetsOneThrough) {
  TestApp app(hide_on_close());
  ASSERT_TRUE(app.start());

  app.handle().exit(5);
  std::thread([h = app.handle()] { h.exit(6); }).join();
  // Both requests, one made on another thread, are awaited through the loop. Each is recorded with
  // its code and refused because allow_exit is still false.
  ASSERT_TRUE(pump_until([&] { return app.exit_requests.size() == 2; }));
  EXPECT_THAT(app.exit_requests, ElementsAre(5, 6));
  // A refused request never reaches exit_process, raises no Exit event and leaves the window in
  // place.
  EXPECT_TRUE(app.exit_codes.empty());
  EXPECT_FALSE(app.saw_exit_event);
  EXPECT_TRUE(app.handle().get_window("main"));

  app.allow_exit = true;
  // Checked without pumping: an exit asked for on the main thread and let through completes before
  // this call returns.
  app.handle().exit(0);
  EXPECT_THAT(app.exit_codes, ElementsAre(0));
  EXPECT_TRUE(app.saw_exit_event);
}

TEST(RunEvents, TheSetupHookRunsOnceAfterTheWindowExistsAndBeforeReady) {
  std::vector<std::string> order;
  shell::Builder builder;
  builder.setup([&](shell::AppHandle& app) -> std::expected<void, std::string> {
    order.emplace_back(app.get_window("main") ? "setup with main" : "setup without main");
    EXPECT_TRUE(shell::main_thread::is_current());
    return {};
  });
  // Built directly instead of through TestApp so the test supplies its own run handler.
  auto built = builder.build(shell_test::test_context());
  ASSERT_TRUE(built);
  // Replaced so that a let-through exit cannot end the test process.
  built->impl().exit_process = [](int) {};
  // start runs the setup hook and emits Ready before returning, since the order is checked right
  // after.
  ASSERT_TRUE(built->impl().start([&](const shell::AppHandle&, shell::RunEvent& event) {
    if (std::holds_alternative<shell::Ready>(event)) order.emplace_back("ready");
  }));
  EXPECT_THAT(order, ElementsAre("setup with main", "ready"));
}

TEST(RunEvents, AFailingSetupHookStopsStartUp) {
  shell::Builder builder;
  builder.setup([](shell::AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("boom"));
  });
  TestApp app(std::move(builder));
  auto started = app.start();
  ASSERT_FALSE(started);
  // The hook's own message is passed on behind a fixed prefix.
  EXPECT_EQ(started.error(), "Failed to setup app: boom");
}

TEST(Build, AContextWithoutUsableWindowsIsRefused) {
  struct Case {
    std::vector<std::string> labels;
    const char* error;
  };
  const Case cases[] = {
      {{}, "no window configured"},
      {{""}, "a window has an empty label"},
      {{"main", "main"}, "window label main is used twice"},
  };
  for (const auto& c : cases) {
    auto context = shell_test::test_context();
    // Cleared so that only the case's windows exist. An empty list, an empty label and a repeated
    // label each give their own error.
    context.config.windows.clear();
    for (const auto& label : c.labels) {
      shell::WindowConfig window;
      window.label = label;
      context.config.windows.push_back(window);
    }
    auto built = shell::Builder().build(std::move(context));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(Automation, IsOnlySwitchedOnWhenAskedFor) {
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    shell::Builder builder;
    builder.automation(wanted);
    TestApp app(std::move(builder));
    ASSERT_TRUE(app.start());
    EXPECT_EQ(webkit_web_view_is_controlled_by_automation(app.view()), wanted);
    EXPECT_EQ(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(app.view())),
              wanted);
  }
  const char* plain[] = {"app", nullptr};
  const char* asked[] = {"app", "--automation", nullptr};
  const char* lookalike[] = {"app", "--automation=1", nullptr};
  // argc excludes the trailing null. Only the exact argument "--automation" counts, so a value
  // attached with = does not switch automation on.
  EXPECT_FALSE(shell::automation_requested(1, const_cast<char**>(plain)));
  EXPECT_TRUE(shell::automation_requested(2, const_cast<char**>(asked)));
  EXPECT_FALSE(shell::automation_requested(2, const_cast<char**>(lookalike)));
}

// The real loop, in a child process: the process ends with the code that was let through.
TEST(RunLoopDeathTest, TheProcessEndsWithTheCodeOfTheExitLetThrough) {
  // The threadsafe style re-runs the test binary for this one test instead of forking a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Bound the child: should the exit never come, end with a code the test rejects.
        g_timeout_add_seconds(
            20, [](gpointer) -> gboolean { std::_Exit(99); }, nullptr);
        shell::Builder builder;
        builder.setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
          // A heap copy, because the timeout fires after setup has returned and its reference to
          // the app is gone.
          auto* handle = new shell::AppHandle(app);
          g_timeout_add(
              50,
              [](gpointer data) -> gboolean {
                // The run handler below refuses every code but 7, so 3 is refused and the process
                // ends with 7.
                static_cast<shell::AppHandle*>(data)->exit(3);  // refused below
                static_cast<shell::AppHandle*>(data)->exit(7);
                return G_SOURCE_REMOVE;
              },
              handle);
          return {};
        });
        auto app = builder.build(shell_test::test_context());
        if (!app) std::_Exit(98);
        app->run([](const shell::AppHandle&, shell::RunEvent& event) {
          if (auto* request = std::get_if<shell::ExitRequested>(&event))
            if (request->code != 7) request->prevent_exit();
        });
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(RunLoopDeathTest, AnExceptionEscapingAHandlerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_timeout_add_seconds(
            20, [](gpointer) -> gboolean { std::_Exit(99); }, nullptr);
        shell::Builder builder;
        builder.setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
          g_timeout_add(
              50,
              [](gpointer data) -> gboolean {
                static_cast<shell::AppHandle*>(data)->exit(1);
                return G_SOURCE_REMOVE;
              },
              new shell::AppHandle(app));
          return {};
        });
        auto app = builder.build(shell_test::test_context());
        if (!app) std::_Exit(98);
        app->run([](const shell::AppHandle&, shell::RunEvent& event) {
          // An exception thrown from the run handler ends the process with code 101, and its
          // message appears in the output the test matches.
          if (std::holds_alternative<shell::ExitRequested>(event))
            throw std::runtime_error("handler broke");
        });
      },
      ::testing::ExitedWithCode(101), "handler broke");
}

TEST(RunLoopDeathTest, AFailingSetupHookIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::Builder builder;
        builder.setup([](shell::AppHandle&) -> std::expected<void, std::string> {
          // Under the real run loop a failing setup is fatal: the process ends with code 101 and
          // prints the prefixed message.
          return std::unexpected(std::string("no tray"));
        });
        auto app = builder.build(shell_test::test_context());
        if (!app) std::_Exit(98);
        app->run({});
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: no tray");
}

}  // namespace
