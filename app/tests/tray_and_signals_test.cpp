// The tray menu and its handlers, and the termination signals, against a registered AppState.
#include "setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app_harness.hpp"
#include "app_state.hpp"
#include "runtime/runtime.hpp"

namespace {

using app_test::exit_prevented;
using namespace std::chrono_literals;

// The menu has four entries in a fixed order: Open and Pause, both enabled, then a separator, then
// Quit. Ids are lower case and texts are capitalised.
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

// The handler looks for AppState and does nothing without it. Once AppState is present, "pause"
// toggles paused and "quit" sets quitting.
TEST(TrayEvents, PauseFlipsQuitSetsQuittingAndOtherIdsDoNothing) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  // Without AppState nothing happens, and nothing breaks.
  for (const char* id : {"pause", "quit", "open"}) app_lib::handle_tray_menu_event(app, id);

  app.manage<app_lib::AppState>();
  auto& state = app.state<app_lib::AppState>();
  app_lib::handle_tray_menu_event(app, "pause");
  EXPECT_TRUE(state.paused.load());
  app_lib::handle_tray_menu_event(app, "pause");
  EXPECT_FALSE(state.paused.load());
  // Ids must match exactly: a different case, an empty id or a trailing space is ignored.
  for (const char* id : {"Pause", "QUIT", "", "open "}) app_lib::handle_tray_menu_event(app, id);
  EXPECT_FALSE(state.paused.load());
  EXPECT_FALSE(state.quitting.load());

  // Quit with no sidecar (it never started): nothing to stop, but quitting all the same.
  app_lib::handle_tray_menu_event(app, "quit");
  EXPECT_TRUE(state.quitting.load());
  // Quit lets the application's exit through rather than blocking it.
  EXPECT_FALSE(exit_prevented(app));
}

// The child sits in AppState's locked slot. Quit must take it out, leaving the slot empty, and end
// the server's whole tree.
TEST(TrayEvents, QuitStopsTheSidecarTreeAndEmptiesTheSlot) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  app.manage<app_lib::AppState>();
  auto& state = app.state<app_lib::AppState>();
  app_test::TempDir dir;
  // The script prints the helper's pid, then waits, so the server lives until it is killed.
  const auto script = dir.script("server", "sleep 300 &\necho $!\nwait\n");
  auto started = shell::SidecarCommand(script.string()).spawn();
  ASSERT_TRUE(started) << started.error();
  auto& [events, child] = *started;
  // Blocks until the helper's pid line arrives, so both processes exist before quit is sent.
  auto first = events.recv_blocking();
  ASSERT_TRUE(first && std::holds_alternative<shell::StdoutLine>(*first));
  const pid_t helper = std::stoi(std::get<shell::StdoutLine>(*first).bytes);
  const pid_t server = static_cast<pid_t>(child.pid());
  {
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
  ASSERT_TRUE(last && std::holds_alternative<shell::Terminated>(*last));
  EXPECT_EQ(std::get<shell::Terminated>(*last).signal, 9);
}

// A process started through ProcessLaunch, not put in the sidecar slot, is ended by quit as well.
TEST(TrayEvents, QuitStopsWhatThePageStarted) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  app.manage<app_lib::AppState>();
  app.manage<shell::ProcessLaunch>();
  app_test::TempDir dir;
  const auto script = dir.script("started", "sleep 300 &\necho $!\nwait\n");
  auto started = app.state<shell::ProcessLaunch>().spawn(shell::SidecarCommand(script.string()));
  ASSERT_TRUE(started) << started.error();
  auto first = started->first.recv_blocking();
  ASSERT_TRUE(first && std::holds_alternative<shell::StdoutLine>(*first));
  const pid_t helper = std::stoi(std::get<shell::StdoutLine>(*first).bytes);

  app_lib::handle_tray_menu_event(app, "quit");
  EXPECT_TRUE(app_test::process_gone(static_cast<pid_t>(started->second.pid())));
  EXPECT_TRUE(app_test::process_gone(helper));
}

// The termination signals take Quit's path on the main loop: the sidecar's tree is stopped and
// the exit let through.
TEST(TerminationSignals, EndTheApplicationAsQuitDoes) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  // Marks this thread as the main one; pump_until later runs the main loop here.
  shell::main_thread::set_current();
  app.manage<app_lib::AppState>();
  auto& state = app.state<app_lib::AppState>();
  // Installed once, before the loop; each round then sends another signal to the same handlers.
  app_lib::quit_on_termination_signals(app);
  app_test::TempDir dir;
  const auto script = dir.script("server", "sleep 300 &\necho $!\nwait\n");
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    // Reset so that each round's check sees only the current signal's effect.
    state.quitting = false;
    auto started = shell::SidecarCommand(script.string()).spawn();
    ASSERT_TRUE(started) << started.error();
    auto first = started->first.recv_blocking();
    ASSERT_TRUE(first && std::holds_alternative<shell::StdoutLine>(*first));
    const pid_t helper = std::stoi(std::get<shell::StdoutLine>(*first).bytes);
    const pid_t server = static_cast<pid_t>(started->second.pid());
    *state.sidecar_child.lock() = std::move(started->second);

    // The signal goes to this process itself. Its handling runs on the main loop, which pump_until
    // drives for up to 10 s.
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    EXPECT_TRUE(app_test::pump_until([&] { return state.quitting.load(); }, 10s));
    EXPECT_FALSE(state.sidecar_child.lock()->has_value());
    EXPECT_TRUE(app_test::process_gone(server));
    EXPECT_TRUE(app_test::process_gone(helper));
    EXPECT_FALSE(exit_prevented(app));
  }
}

}  // namespace
