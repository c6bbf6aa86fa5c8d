// The run-event and window-event handlers against a registered AppState, and the
// context-building thread.
#include "run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "app_harness.hpp"
#include "app_state.hpp"
#include "runtime/runtime.hpp"

namespace {

using ::testing::HasSubstr;
using app_test::exit_prevented;

// exit_prevented comes from the harness. Exit is refused both with no AppState and with quitting
// false; only setting quitting lets it through. Ready and Exit events must pass without effect.
TEST(RunEvents, ExitIsRefusedUntilQuitting) {
  runtime::Runtime rt(1);
  const auto app = shell::AppHandle::create(rt.executor());
  EXPECT_TRUE(exit_prevented(app));  // before the set-up hook registered AppState
  app.manage<app_lib::AppState>();
  EXPECT_TRUE(exit_prevented(app));
  app.state<app_lib::AppState>().quitting = true;
  EXPECT_FALSE(exit_prevented(app));

  // Other run events are left alone.
  for (shell::RunEvent event : {shell::RunEvent{shell::Ready{}}, shell::RunEvent{shell::Exit{}}})
    app_lib::handle_run_event(app, event);
}

// "main" has no window, so hide() fails. handle_window_event must prevent the close regardless,
// and ignore a Focused event.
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

// Success runs the builder on a thread with at least kContextStackSize (8 MiB) of stack. A builder
// error becomes BuildFailed carrying its text. A 2^62-byte stack request fails thread creation,
// giving ThreadNotCreated with the OS error text.
TEST(ContextThread, BuildsOnABigStackAndTellsEachFailure) {
  std::size_t seen_stack = 0;
  auto built =
      app_lib::build_context_on_thread([&]() -> std::expected<shell::AppContext, std::string> {
        pthread_attr_t attr;
        // Measures the builder's own thread stack from inside it, for the lower-bound check
        // afterwards.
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
