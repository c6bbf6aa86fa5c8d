/*
 * Tests how child processes are launched and read. LineSplitter turns raw pipe reads into lines
 * under a length bound. ProcessLaunch starts the shell_standin sidecar from beside the test
 * executable in various modes, to check the CommandEvent stream, the environment, process groups,
 * input closing, kills and stop_all. collect and first_line drain an EventReceiver with a
 * coroutine on a private io_context, for a bounded time, so a missing event ends the wait instead
 * of hanging. spawn yields a pair of event receiver and child handle; several tests move or drop
 * one half on its own.
 */
#include "shell/launch.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/tree_kill.hpp"

namespace {

using shell::CommandEvent;
using shell::LineSplitter;
using ::testing::ElementsAre;

// push returns the complete lines and keeps any unterminated rest. finish hands that rest back
// once and then returns nullopt.
TEST(LineSplitter, CutsAtTheFirstLineFeedElseAtTheFirstCarriageReturn) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> last;
  };
  // A line ends at the first line feed in the held data if there is one; only without one does a
  // carriage return end it. Line ends stay in the line, odd and NUL bytes pass through unchanged,
  // and an empty read yields nothing.
  const Case cases[] = {
      {{"abc\r\n"}, {"abc\r\n"}, std::nullopt},
      {{"a\nb\n"}, {"a\n", "b\n"}, std::nullopt},
      {{"10%\r20%\r30%"}, {"10%\r", "20%\r"}, "30%"},
      // A line feed anywhere in the held data wins over earlier carriage returns.
      {{"1\r2\r3\n"}, {"1\r2\r3\n"}, std::nullopt},
      {{"par", "tial\n", "rest"}, {"partial\n"}, "rest"},
      // A carriage return at the end of one read ends the line there.
      {{"ab\r", "\n"}, {"ab\r", "\n"}, std::nullopt},
      {{"   \n"}, {"   \n"}, std::nullopt},
      {{"a\xff"
        "b\n"},
       {"a\xff"
        "b\n"},
       std::nullopt},
      {{""}, {}, std::nullopt},
      {{std::string("nul\0byte\n", 9)}, {std::string("nul\0byte\n", 9)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks)
      for (auto& line : splitter.push(chunk)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(splitter.finish(), c.last);
    EXPECT_EQ(splitter.finish(), std::nullopt);
  }
}

TEST(LineSplitter, ALineLongerThanTheBoundComesInPieces) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> last;
  };
  // A bound of 4 bytes.
  const Case cases[] = {
      {{"abcdefghij\n"}, {"abcd", "efgh", "ij\n"}, std::nullopt},
      {{"ab", "cd", "ef"}, {"abcd"}, "ef"},
      {{"abcd"}, {}, "abcd"},
      {{"abcd", "\n"}, {"abcd", "\n"}, std::nullopt},
      {{"abcdefg\rx"}, {"abcd", "efg\r"}, "x"},
      // Not in the middle of a UTF-8 sequence: the piece ends before it.
      {{"abc\xC3\xA9"}, {"abc"}, "\xC3\xA9"},
      {{"\xE2\x80\xA8\xE2\x80\xA8"}, {"\xE2\x80\xA8"}, "\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    // No piece exceeds 4 bytes. A 4-byte hold waits for more input, and when more arrives the
    // first 4 bytes go out alone, which is why abcd and a later line feed come out as two pieces.
    // A cut is moved back so that no multi-byte sequence is split.
    LineSplitter splitter(4);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks)
      for (auto& line : splitter.push(chunk)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(splitter.finish(), c.last);
  }
}

// 100 MiB arrives in 8 KiB reads with no line end. Every piece is the 1 MiB bound, so 100 pieces
// carry all the bytes, and held() never exceeds the bound.
TEST(LineSplitter, AHundredMebibytesWithoutALineEndStayWithinTheBound) {
  const std::size_t total = std::size_t{100} << 20;
  const std::string chunk(8192, 'x');
  LineSplitter splitter;
  std::size_t delivered = 0, pieces = 0, largest = 0, most_held = 0;
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    for (const auto& piece : splitter.push(chunk)) {
      delivered += piece.size();
      largest = std::max(largest, piece.size());
      ++pieces;
    }
    most_held = std::max(most_held, splitter.held());
  }
  if (auto last = splitter.finish()) {
    delivered += last->size();
    largest = std::max(largest, last->size());
    ++pieces;
  }
  EXPECT_LE(largest, LineSplitter::kMaxLine);
  EXPECT_LE(most_held, LineSplitter::kMaxLine);
  EXPECT_EQ(LineSplitter::kMaxLine, std::size_t{1} << 20);
  EXPECT_EQ(pieces, 100u);
  EXPECT_EQ(delivered, total);  // nothing lost
}

// termination_was_last is set by Terminated and cleared by any event after it. closed means recv
// returned an empty optional, so the stream ended.
struct Collected {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> errors;
  std::optional<shell::Terminated> end;
  bool termination_was_last = false;
  bool closed = false;
};

// Reads every event through the coroutine interface, on a context of its own; bounded.
Collected collect(shell::EventReceiver events,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // If the stream does not end within limit, run_for returns and got holds what arrived so far,
  // with closed still false.
  Collected got;
  boost::asio::io_context io;
  // A named lambda: the coroutine refers to its captures until io.run_for returns.
  auto body = [&]() -> boost::asio::awaitable<void> {
    while (auto event = co_await events.recv()) {
      if (got.end) got.termination_was_last = false;
      if (auto* l = std::get_if<shell::StdoutLine>(&*event)) got.out.push_back(l->bytes);
      if (auto* l = std::get_if<shell::StderrLine>(&*event)) got.err.push_back(l->bytes);
      if (auto* e = std::get_if<shell::ReadError>(&*event)) got.errors.push_back(e->message);
      if (auto* t = std::get_if<shell::Terminated>(&*event)) {
        got.end = *t;
        got.termination_was_last = true;
      }
    }
    got.closed = true;
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run_for(limit);
  return got;
}

class ProcessLaunchTest : public ::testing::Test {
 protected:
  shell::SidecarCommand standin(std::vector<std::string> args) {
    // Resolves shell_standin next to the executable and sets its arguments; the first argument
    // selects the output the sidecar gives, as the cases below show.
    auto command = launch.sidecar("shell_standin");
    EXPECT_TRUE(command) << command.error();
    command->args(std::move(args));
    return *command;
  }
  shell::ProcessLaunch launch;
};

// Compares executable_dir with the directory of the /proc/self/exe link. readlink does not
// terminate its result, hence the byte kept spare and the explicit NUL.
TEST_F(ProcessLaunchTest, TheSidecarIsTheProgramBesideTheExecutable) {
  auto dir = shell::executable_dir();
  ASSERT_TRUE(dir) << dir.error();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(*dir, std::filesystem::path(self).parent_path());
  EXPECT_EQ(launch.sidecar("ollama")->command().program, (*dir / "ollama").string());
}

TEST_F(ProcessLaunchTest, OutputArrivesLineByLineAndTerminationComesLast) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::vector<std::string> err;
    int code;
  };
  // Each mode prints known output: lines come split as LineSplitter cuts them, the last progress
  // step has no line end, and exit1 ends with code 1 and no signal.
  const Case cases[] = {
      {{"crlf"}, {"abc\r\n", "second\n"}, {}, 0},
      {{"progress"}, {"10%\r", "20%\r", "30%"}, {}, 0},
      {{"invalid"},
       {"a\xff"
        "b\n"},
       {},
       0},
      {{"blanks"}, {"   \n", "  x  \n"}, {}, 0},
      {{"both"}, {"to out\n"}, {"to err\n"}, 0},
      {{"exit1"}, {"bye\n"}, {}, 1},
      {{"args", "serve", "two words"}, {"serve\n", "two words\n"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto started = standin(c.args).spawn();
    ASSERT_TRUE(started) << started.error();
    auto got = collect(std::move(started->first));
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_TRUE(got.errors.empty());
    ASSERT_TRUE(got.end);
    EXPECT_EQ(got.end->code, c.code);
    EXPECT_EQ(got.end->signal, std::nullopt);
    EXPECT_TRUE(got.termination_was_last);
    EXPECT_TRUE(got.closed);
  }
}

// The override is set on the command only. It wins in the child even though the inherited variable
// is still set in the parent at spawn time.
TEST_F(ProcessLaunchTest, EnvironmentOverridesReplaceInheritedValues) {
  ::setenv("SHELL_TEST_VARIABLE", "inherited", 1);
  auto started =
      standin({"env", "SHELL_TEST_VARIABLE"}).env("SHELL_TEST_VARIABLE", "override").spawn();
  ::unsetenv("SHELL_TEST_VARIABLE");
  ASSERT_TRUE(started) << started.error();
  EXPECT_THAT(collect(std::move(started->first)).out, ElementsAre("override\n"));
}

TEST_F(ProcessLaunchTest, TheChildLeadsAProcessGroupOfItsOwn) {
  // In group mode the sidecar prints two ids, and both must equal the child's pid.
  auto started = standin({"group"}).spawn();
  ASSERT_TRUE(started) << started.error();
  auto pid = started->second.pid();
  auto got = collect(std::move(started->first));
  ASSERT_EQ(got.out.size(), 1u);
  EXPECT_EQ(got.out[0], fmt::format("{} {}\n", pid, pid));
}

// The handle is moved into an inner scope and destroyed there. The child, waiting on its input,
// then reads end of file and exits with 0, while the events half still drains.
TEST_F(ProcessLaunchTest, ReleasingTheHandleClosesTheChildsInput) {
  auto started = standin({"stdin"}).spawn();
  ASSERT_TRUE(started) << started.error();
  auto events = std::move(started->first);
  { auto child = std::move(started->second); }
  auto got = collect(std::move(events));
  EXPECT_THAT(got.out, ElementsAre("stdin closed\n"));
  EXPECT_EQ(got.end->code, 0);
}

// kill sends SIGKILL, so Terminated holds a signal and no code, and debug_text has the fixed form
// shown. A second kill fails once the child has ended.
TEST_F(ProcessLaunchTest, KillEndsARunningChildAndFailsOnceItIsGone) {
  auto started = standin({"stdin"}).spawn();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->second.kill());
  auto got = collect(std::move(started->first));
  ASSERT_TRUE(got.end);
  EXPECT_EQ(got.end->code, std::nullopt);
  EXPECT_EQ(got.end->signal, SIGKILL);
  EXPECT_EQ(got.end->debug_text(), "Terminated { code: None, signal: Some(9) }");
  EXPECT_FALSE(started->second.kill());
}

TEST_F(ProcessLaunchTest, AGrandchildIsGoneAfterTheTreeKill) {
  auto started = standin({"grandchild"}).spawn();
  ASSERT_TRUE(started) << started.error();
  auto events = std::move(started->first);
  // The first line names the grandchild.
  std::optional<CommandEvent> first;
  {
    boost::asio::io_context io;
    auto body = [&]() -> boost::asio::awaitable<void> { first = co_await events.recv(); };
    boost::asio::co_spawn(io, body(), boost::asio::detached);
    io.run_for(std::chrono::seconds(10));
  }
  ASSERT_TRUE(first);
  auto* line = std::get_if<shell::StdoutLine>(&*first);
  ASSERT_TRUE(line);
  ASSERT_THAT(line->bytes, ::testing::StartsWith("grandchild "));
  // substr(11) skips the 11 characters of "grandchild ", leaving the grandchild's pid.
  pid_t grandchild = std::stoi(line->bytes.substr(11));

  runtime::kill_process_tree(static_cast<pid_t>(started->second.pid()));
  // Gone: no such process, or a zombie left for whoever inherited it to reap.
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string text;
  std::getline(stat, text);
  if (!text.empty()) {
    // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name and
    // one space. Searching with rfind copes with parentheses inside the name.
    EXPECT_EQ(text.substr(text.rfind(')') + 2, 1), "Z") << text;
  }
  auto got = collect(std::move(events));
  ASSERT_TRUE(got.end);
  EXPECT_EQ(got.end->signal, SIGKILL);
}

// Reads the first event, which must be a line of standard output.
std::string first_line(shell::EventReceiver& events) {
  // Returns an empty string if nothing arrives within ten seconds or the first event is not a line
  // of standard output.
  std::optional<CommandEvent> first;
  boost::asio::io_context io;
  auto body = [&]() -> boost::asio::awaitable<void> { first = co_await events.recv(); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run_for(std::chrono::seconds(10));
  auto* line = first ? std::get_if<shell::StdoutLine>(&*first) : nullptr;
  return line ? line->bytes : std::string();
}

bool gone_soon(pid_t pid) {
  // Polls for up to about five seconds (1000 * 5 ms); a missing stat file or the zombie state both
  // count as gone.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.substr(text.rfind(')') + 2, 1) == "Z") return true;
    ::usleep(5000);
  }
  return false;
}

TEST_F(ProcessLaunchTest, TheEndIsToldWhileAChildItLeftHoldsThePipes) {
  auto started = standin({"orphan"}).spawn();
  ASSERT_TRUE(started) << started.error();
  // The bindings refer into *started, so child stays usable after events is moved out below.
  auto& [events, child] = *started;
  const std::string left = first_line(events);
  ASSERT_THAT(left, ::testing::StartsWith("left "));
  const pid_t orphan = std::stoi(left.substr(5));

  auto got = collect(std::move(events));
  EXPECT_THAT(got.out, ElementsAre("parent done\n"));
  ASSERT_TRUE(got.end);
  EXPECT_EQ(got.end->code, 1);
  EXPECT_TRUE(got.termination_was_last);
  EXPECT_TRUE(got.closed);

  // What it left behind is still within reach of the tree kill: it stayed in the group.
  child.kill_tree();
  EXPECT_TRUE(gone_soon(orphan));
}

// The exit1 child has already ended when stop_all runs; the stdin child and the grandchild's
// parent are still running and end with SIGKILL, and the grandchild goes with them. The second
// stop_all has nothing to stop.
TEST_F(ProcessLaunchTest, StopAllEndsEveryTrackedProcessThatStillRuns) {
  auto finished = launch.spawn(standin({"exit1"}));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(collect(std::move(finished->first)).end->code, 1);

  auto waiting = launch.spawn(standin({"stdin"}));
  ASSERT_TRUE(waiting) << waiting.error();
  auto parent = launch.spawn(standin({"grandchild"}));
  ASSERT_TRUE(parent) << parent.error();
  const std::string line = first_line(parent->first);
  ASSERT_THAT(line, ::testing::StartsWith("grandchild "));
  const pid_t grandchild = std::stoi(line.substr(11));

  launch.stop_all();
  EXPECT_TRUE(gone_soon(grandchild));
  for (auto* events : {&waiting->first, &parent->first}) {
    auto got = collect(std::move(*events));
    ASSERT_TRUE(got.end);
    EXPECT_EQ(got.end->signal, SIGKILL);
  }
  launch.stop_all();  // nothing left: fine
}

TEST_F(ProcessLaunchTest, AMissingProgramFailsAtSpawn) {
  auto command = launch.sidecar("no-such-program-here");
  ASSERT_TRUE(command);  // resolving only names the file
  auto started = command->spawn();
  ASSERT_FALSE(started);
  // The error carries the system's message for a file that does not exist.
  EXPECT_THAT(started.error(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
