/*
 * Tests of the wait functions: wait_for on a pid that is not our child returns an error text, and
 * wait_within, run as a coroutine on an io_context, yields an exit status for a child that ends
 * within the limit and an empty optional for one still running.
 */
#include "runtime/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "process_helpers.hpp"
#include "runtime/spawn.hpp"

namespace runtime_test {
namespace {

using runtime::Command;

TEST(Spawn, WaitForANonChildIsAnError) {
  // Pid 1 is init, never a child of the test process, so the wait fails.
  auto status = runtime::wait_for(1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "No child processes (os error 10)");
}

TEST(WaitWithin, TellsAnEndInTimeFromAChildStillRunning) {
  struct Case {
    Command command;
    std::chrono::milliseconds limit;
    // The inner optional is compared with the status's code field.
    std::optional<std::optional<int>> code;  // nothing: still running at the bound
  };
  const Case cases[] = {
      {program("true"), std::chrono::seconds(10), std::optional<int>(0)},
      {sh("exit 3"), std::chrono::seconds(10), std::optional<int>(3)},
      {program("sleep", {"1"}), std::chrono::milliseconds(30), std::nullopt},
  };
  for (const auto& c : cases) {
    auto child = runtime::spawn(c.command);
    ASSERT_TRUE(child) << child.error();
    boost::asio::io_context io;
    std::optional<std::expected<std::optional<runtime::ExitStatus>, std::string>> got;
    boost::asio::co_spawn(io, runtime::wait_within(child->pid, c.limit),
                          [&](const std::exception_ptr&, auto result) { got = std::move(result); });
    // Twenty seconds is above the largest limit of ten, so the completion handler should have set
    // `got` by then.
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error();
    if (c.code) {
      ASSERT_TRUE(**got);
      EXPECT_EQ((**got)->code, *c.code);
    } else {
      EXPECT_FALSE(**got);
    }
  }
}

}  // namespace
}  // namespace runtime_test
