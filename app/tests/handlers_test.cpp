// The run-event, window-event and tray handlers against a registered AppState, and the
// context-building thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "app_harness.hpp"
#include "app_state.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"
#include "setup.hpp"

namespace {

using ::testing::HasSubstr;

// Wraps an ExitRequested with exit code 0 in a RunEvent, so handle_run_event sees it as the
// runtime would deliver it, then reports whether the handler called prevent on it.
bool exit_prevented(const shell::AppHandle& app) {
  shell::RunEvent event = shell::ExitRequested{0, {}};
  app_lib::handle_run_event(app, event);
  return std::get<shell::ExitRequested>(event).api.prevented();
}

// Exit is refused in both states short of quitting: with no AppState registered, and with a fresh
// AppState whose quitting flag is still false.
TEST(RunEvents, ExitIsRefusedUntilQuitting) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  EXPECT_TRUE(exit_prevented(app));  // before the set-up hook registered AppState
  app.manage<app_lib::AppState>();
  EXPECT_TRUE(exit_prevented(app));
  // Setting the atomic directly keeps the tray handler out of this test, so only the flag's effect
  // on the run handler is checked.
  app.state<app_lib::AppState>().quitting = true;
  EXPECT_FALSE(exit_prevented(app));

  // Other run events are left alone.
  for (shell::RunEvent event : {shell::RunEvent{shell::Ready{}}, shell::RunEvent{shell::Exit{}}})
    app_lib::handle_run_event(app, event);
}

// The handle names "main" although no window has that label, so hide() fails. The close must still
// be prevented whatever hide returns, and a Focused event must pass through without effect.
TEST(WindowEvents, ACloseIsPreventedEvenWhenHidingFails) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  shell::main_thread::set_current();  // so that hiding is tried here, and fails: no windows
  const shell::Window window(app.core(), "main");
  ASSERT_FALSE(window.hide());
  shell::WindowEvent close = shell::CloseRequested{};
  app_lib::handle_window_event(window, close);
  EXPECT_TRUE(std::get<shell::CloseRequested>(close).api.prevented());
  shell::WindowEvent focus = shell::Focused{true};
  app_lib::handle_window_event(window, focus);
}

// The menu is a flat list of exactly four entries in this order: Open and Pause as enabled items,
// a separator, then Quit. The ids checked here are the strings handle_tray_menu_event matches on.
TEST(TrayMenu, OpenPauseSeparatorQuit) {
  const auto menu = app_lib::tray_menu();
  ASSERT_EQ(menu.entries.size(), 4u);
  const std::pair<const char*, const char*> items[] = {{"open", "Open"}, {"pause", "Pause"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& item = std::get<shell::MenuItem>(menu.entries[i]);
    EXPECT_EQ(item.id, items[i].first);
    EXPECT_EQ(item.text, items[i].second);
    EXPECT_TRUE(item.enabled);
  }
  EXPECT_TRUE(std::holds_alternative<shell::Separator>(menu.entries[2]));
  const auto& quit = std::get<shell::MenuItem>(menu.entries[3]);
  EXPECT_EQ(quit.id, "quit");
  EXPECT_EQ(quit.text, "Quit");
}

TEST(TrayEvents, PauseFlipsQuitSetsQuittingAndOtherIdsDoNothing) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  // Without AppState nothing happens, and nothing breaks.
  for (const char* id : {"pause", "quit", "open"}) app_lib::handle_tray_menu_event(app, id);

  // From here AppState is present, so the same ids now change state.
  app.manage<app_lib::AppState>();
  auto& state = app.state<app_lib::AppState>();
  app_lib::handle_tray_menu_event(app, "pause");
  EXPECT_TRUE(state.paused.load());
  app_lib::handle_tray_menu_event(app, "pause");
  EXPECT_FALSE(state.paused.load());
  // Ids are matched exactly. Case changes, the empty string and a trailing space are all ignored,
  // so paused stays false after the two flips above and quitting stays false.
  for (const char* id : {"Pause", "QUIT", "", "open "}) app_lib::handle_tray_menu_event(app, id);
  EXPECT_FALSE(state.paused.load());
  EXPECT_FALSE(state.quitting.load());

  // Quit with no sidecar (it never started): nothing to stop, but quitting all the same.
  app_lib::handle_tray_menu_event(app, "quit");
  // The sidecar slot was never filled, yet quitting is set, and the run handler then lets exit
  // through.
  EXPECT_TRUE(state.quitting.load());
  EXPECT_FALSE(exit_prevented(app));
}

// The script's background sleep gives the sidecar a tree of two processes. Its first stdout line
// is that helper's pid, so quit can be checked against the whole tree and not just the direct
// child.
TEST(TrayEvents, QuitStopsTheSidecarTreeAndEmptiesTheSlot) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  app.manage<app_lib::AppState>();
  auto& state = app.state<app_lib::AppState>();
  app_test::TempDir dir;
  const auto script = dir.script("server", "sleep 300 &\necho $!\nwait\n");
  auto started = shell::SidecarCommand(script.string()).spawn();
  ASSERT_TRUE(started) << started.error();
  auto& [events, child] = *started;
  auto first = events.recv_blocking();
  ASSERT_TRUE(first && std::holds_alternative<shell::StdoutLine>(*first));
  // stoi throws if the first line is not numeric. The check above makes sure it is a StdoutLine.
  const pid_t helper = std::stoi(std::get<shell::StdoutLine>(*first).bytes);
  const pid_t server = static_cast<pid_t>(child.pid());
  {
    // The scope releases the slot's lock before quit runs, because the quit handler locks the same
    // slot to take the child out.
    auto slot = state.sidecar_child.lock();
    *slot = std::move(child);
  }

  app_lib::handle_tray_menu_event(app, "quit");
  EXPECT_TRUE(state.quitting.load());
  EXPECT_FALSE(state.sidecar_child.lock()->has_value());
  EXPECT_TRUE(app_test::process_gone(server));
  EXPECT_TRUE(app_test::process_gone(helper));
  // The server's end comes through as its last event: killed.
  std::optional<shell::CommandEvent> last;
  while (auto e = events.recv_blocking()) last = std::move(e);
  // recv_blocking returns empty once the channel closes, so the loop keeps only the final event. A
  // Terminated with signal 9 (SIGKILL) means the server was killed rather than exiting on its own.
  ASSERT_TRUE(last && std::holds_alternative<shell::Terminated>(*last));
  EXPECT_EQ(std::get<shell::Terminated>(*last).signal, 9);
}

// Covers three outcomes. On success the builder runs on a thread whose stack is at least
// kContextStackSize (8 MiB) and its context is returned. A builder error comes back as BuildFailed
// with the builder's text. A 2^62-byte stack request makes thread creation fail, reported as
// ThreadNotCreated with the OS error text.
TEST(ContextThread, BuildsOnABigStackAndTellsEachFailure) {
  std::size_t seen_stack = 0;
  auto built =
      app_lib::build_context_on_thread([&]() -> std::expected<shell::AppContext, std::string> {
        // Reads the actual stack size of the thread the builder runs on, from inside the builder,
        // for the lower-bound check after it returns.
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen_stack);
        pthread_attr_destroy(&attr);
        shell::AppContext context;
        context.config.identifier = "x";
        return context;
      });
  ASSERT_TRUE(built);
  EXPECT_EQ(built->config.identifier, "x");
  EXPECT_GE(seen_stack, app_lib::kContextStackSize);
  EXPECT_EQ(app_lib::kContextStackSize, 8u * 1024 * 1024);

  auto failed =
      app_lib::build_context_on_thread([]() -> std::expected<shell::AppContext, std::string> {
        return std::unexpected("bad icon");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, app_lib::ContextThreadError::Kind::BuildFailed);
  EXPECT_EQ(failed.error().text, "bad icon");

  // A stack no system gives.
  auto no_thread = app_lib::build_context_on_thread(
      []() -> std::expected<shell::AppContext, std::string> { return shell::AppContext{}; },
      std::size_t{1} << 62);
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(no_thread.error().kind, app_lib::ContextThreadError::Kind::ThreadNotCreated);
  EXPECT_THAT(no_thread.error().text, HasSubstr("(os error "));
}

}  // namespace
