// Opening the sign-in page through xdg-open, with the stand-in browser as $BROWSER.
#include "core/auth/browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <string>

#include "core/auth/sign_in.hpp"
#include "testing/issuer.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// xdg-open asks the desktop first when it sees one; with none left it goes by $BROWSER.
void use_only_browser_variable(const std::string& browser) {
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
        "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
    unsetenv(name);
  }
  // The third argument 1 overwrites any $BROWSER already set; these changes are process-wide and
  // stay for later tests in the same process.
  setenv("BROWSER", browser.c_str(), 1);
}

// Runs the opener's coroutine on a one-thread pool and blocks for its result; aborting after 20 s
// turns a hang into a failed run instead of a stuck one.
std::expected<void, std::string> open(const core::auth::BrowserOpener& opener, std::string url) {
  asio::thread_pool pool(1);
  auto future = asio::co_spawn(pool, opener(std::move(url)), asio::use_future);
  if (future.wait_for(20s) != std::future_status::ready) std::abort();
  return future.get();
}

TEST(XdgOpenBrowser, TellsAFailedLaunch) {
  struct Case {
    const char* program;
    const char* error;
  };
  // A missing absolute path, a name not found on PATH and a program exiting nonzero each give an
  // error, and the expected texts are compared exactly.
  const Case cases[] = {
      {"/nonexistent/xdg-open", "/nonexistent/xdg-open: No such file or directory (os error 2)"},
      {"tesselin-no-such-opener",
       "tesselin-no-such-opener: No such file or directory (os error 2)"},
      {"false", "false exited with status 1"},
  };
  for (const auto& c : cases) {
    const auto result = open(core::auth::xdg_open_browser(c.program), "https://accounts.example/");
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error(), c.error);
  }
  // A program that exits with status 0 counts as a launch.
  EXPECT_TRUE(open(core::auth::xdg_open_browser("true"), "https://accounts.example/"));
}

// With the 50 ms wait, sleep (given the URL "1" as its argument) is still running when the wait
// ends, and that is expected to be a success.
TEST(XdgOpenBrowser, AHandlerStillRunningCountsAsLaunched) {
  // "sleep 1" stands for a browser that stays in the foreground; it is not waited for.
  const auto result = open(core::auth::xdg_open_browser("sleep", 50ms), "1");
  EXPECT_TRUE(result) << result.error();
}

TEST(XdgOpenBrowser, WholeSignInThroughXdgOpen) {
  // xdg-open replaces %s in $BROWSER with the URL.
  use_only_browser_variable(std::string(TESSELIN_STAND_IN_BROWSER) + " --detach %s");
  testing_issuer::Issuer issuer;
  core::auth::SignInOptions options;
  options.issuer_url = issuer.url();
  options.callback_timeout = 20s;  // the default opener: xdg-open
  asio::thread_pool pool(2);
  auto future = asio::co_spawn(
      pool,
      core::auth::sign_in(issuer.options().client_id, issuer.options().client_secret, options),
      asio::use_future);
  // The 30 s wait exceeds the 20 s callback timeout, so a sign-in that times out still returns its
  // error here instead of failing this assertion.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto token = future.get();
  EXPECT_TRUE(token) << token.error().to_string();
}

}  // namespace
