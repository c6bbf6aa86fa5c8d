// Opening the sign-in page with the desktop's URL handler. The handler is watched briefly, so
// that a failed launch can be told apart from a browser that stays in the foreground; after
// that it runs on by itself and is reaped whenever it ends.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/auth/browser.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wait.hpp"

namespace core::auth {

namespace {

asio::awaitable<std::expected<void, std::string>> open_with(std::string program,
                                                            std::chrono::milliseconds wait,
                                                            std::string url) {
  runtime::Command command;
  command.program = program;
  command.args = {std::move(url)};
  command.stdin_mode = runtime::Command::Stdio::Null;
  command.stdout_mode = runtime::Command::Stdio::Inherit;
  command.stderr_mode = runtime::Command::Stdio::Inherit;
  // The browser outlives the sign-in and may outlive the program: no death signal.
  auto child = runtime::spawn(command);
  if (!child) co_return std::unexpected(fmt::format("{}: {}", program, child.error()));
  auto ended = co_await runtime::wait_within(child->pid, wait);
  if (!ended) co_return std::unexpected(fmt::format("{}: {}", program, ended.error()));
  if (!*ended || (*ended)->success()) co_return std::expected<void, std::string>{};
  const runtime::ExitStatus& status = **ended;
  if (status.code)
    co_return std::unexpected(fmt::format("{} exited with status {}", program, *status.code));
  co_return std::unexpected(
      fmt::format("{} was killed by signal {}", program, status.signal.value_or(0)));
}

}  // namespace

BrowserOpener xdg_open_browser(std::string program, std::chrono::milliseconds launch_wait) {
  return [program = std::move(program), launch_wait](std::string url) {
    return open_with(program, launch_wait, std::move(url));
  };
}

}  // namespace core::auth
