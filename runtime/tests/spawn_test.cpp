/*
 * Tests for starting child processes through runtime::spawn and runtime::run_and_capture. They
 * cover start-up errors reported as text with the OS error number, PATH lookup in the child's own
 * environment, environment overrides, the working folder, a new process group with piped input,
 * exit codes and signals, capture of both output streams, time limits that kill the whole tree, a
 * child that dies with its parent, and which descriptors a child inherits.
 */
#include "runtime/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_helpers.hpp"
#include "runtime/wait.hpp"

namespace runtime_test {
namespace {

using runtime::Command;

TEST(Spawn, ReportsWhyAProgramCannotStart) {
  TempDir dir;
  // Read and write bits only, with no execute bit, so exec fails with permission denied rather
  // than not found.
  auto not_executable =
      dir.write("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"tesselin-no-such-program", "No such file or directory (os error 2)"},
      {"/nonexistent/folder/program", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {not_executable.string(), "Permission denied (os error 13)"},
  };
  // Each case goes through both entry points, so spawn and run_and_capture must give identical
  // error text; the empty name is expected to fail as not found.
  for (const auto& c : cases) {
    auto child = runtime::spawn(program(c.program));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
    auto captured = runtime::run_and_capture(program(c.program));
    ASSERT_FALSE(captured) << c.program;
    EXPECT_EQ(captured.error(), c.error) << c.program;
  }
}

TEST(Spawn, FindsBareNamesOnTheChildsPath) {
  TempDir dir;
  dir.write("tesselin-probe", "#!/bin/sh\necho found\n", fs::perms::owner_all);
  auto command = program("tesselin-probe");
  // PATH is set only in the child's overrides, and the fresh folder is not on the test's own PATH,
  // so the probe is found only if lookup uses the child's PATH.
  command.env = {{"PATH", dir.path.string() + ":/usr/bin:/bin"}};
  auto captured = runtime::run_and_capture(command);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "found\n");
}

TEST(Spawn, EnvironmentOverridesReplaceAndAdd) {
  ::setenv("TESSELIN_INHERITED", "kept", 1);
  ::setenv("TESSELIN_REPLACED", "old", 1);
  // One variable is inherited untouched, one is replaced by an override, and one exists only in
  // the child.
  auto command =
      sh("printf '%s|%s|%s' \"$TESSELIN_INHERITED\" \"$TESSELIN_REPLACED\" \"$TESSELIN_ADDED\"");
  command.env = {{"TESSELIN_REPLACED", "new"}, {"TESSELIN_ADDED", "added"}};
  auto captured = runtime::run_and_capture(command);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "kept|new|added");
  // Exactly one TESSELIN_REPLACED in the child's environment.
  auto list = sh("env | grep -c '^TESSELIN_REPLACED='");
  // grep -c counts lines starting with the name; an override added beside the inherited value
  // instead of replacing it would give 2.
  list.env = {{"TESSELIN_REPLACED", "new"}};
  auto listed = runtime::run_and_capture(list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out, "1\n");
}

TEST(Spawn, RunsInTheGivenFolder) {
  TempDir dir;
  auto command = sh("pwd");
  command.cwd = dir.path.string();
  auto captured = runtime::run_and_capture(command);
  ASSERT_TRUE(captured) << captured.error();
  // pwd's trailing newline is cut off, and the folder is compared in canonical form because the
  // temporary path may pass through a symbolic link.
  EXPECT_EQ(fs::path(captured->out.substr(0, captured->out.size() - 1)), fs::canonical(dir.path));
}

TEST(Spawn, NewProcessGroupAndPipedStdin) {
  auto command = program("cat");
  command.new_process_group = true;
  auto child = runtime::spawn(command);
  ASSERT_TRUE(child) << child.error();
  // Leading a new process group means the child's group id equals its own pid.
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  ASSERT_EQ(::write(child->stdin_fd.get(), "ping\n", 5), 5);
  EXPECT_EQ(read_line(child->stdout_fd.get()), "ping");
  child->stdin_fd.reset();  // end of input ends cat
  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

TEST(RunAndCapture, ExitStatuses) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -9 $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto captured = runtime::run_and_capture(sh(c.script));
    ASSERT_TRUE(captured) << c.script << ": " << captured.error();
    EXPECT_EQ(captured->status.code, c.code) << c.script;
    EXPECT_EQ(captured->status.signal, c.signal) << c.script;
    // success() must be true only for code 0; a signal death has no code, and an empty optional
    // compares unequal to 0.
    EXPECT_EQ(captured->status.success(), c.code == 0) << c.script;
  }
}

TEST(RunAndCapture, CapturesBothOutputsWithEmptyInput) {
  auto captured = runtime::run_and_capture(sh("cat; printf out; printf err >&2; printf ' more'"));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "out more");
  EXPECT_EQ(captured->err, "err");
}

TEST(RunAndCapture, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills its pipe while standard output is still open and quiet: a reader
  // that drains one stream before the other would wait for ever here.
  const int n = 1 << 20;
  // One mebibyte goes to standard error first and then one to standard output, each far more than
  // a default pipe buffer holds.
  auto command = sh("head -c " + std::to_string(n) + " /dev/zero >&2; head -c " +
                    std::to_string(n) + " /dev/zero");
  // The 30 s limit turns a deadlock into a failed result instead of a hang.
  auto captured = runtime::run_and_capture(command, std::chrono::seconds(30));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(captured->err.size(), static_cast<std::size_t>(n));
}

TEST_F(ProcessTree, LimitKillsTheTreeAndFails) {
  // The shell, a background sleep and a foreground sleep form a tree; after 100 ms the error must
  // name the limit and no child of the test may still be alive.
  auto captured =
      runtime::run_and_capture(sh("sleep 30 & sleep 30; wait"), std::chrono::milliseconds(100));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), "did not finish within 100 ms");
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

TEST_F(ProcessTree, LimitNotReachedReturnsTheOutput) {
  auto captured = runtime::run_and_capture(sh("echo ok"), std::chrono::seconds(30));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "ok\n");
}

// A child that starts `sleep` and is then killed outright: the sleep must not outlive it when
// it asked for that.
TEST_F(ProcessTree, AChildAskedToDieWithItsParentDoesSo) {
  // The forked process spawns sleep, sends its pid over the pipe and pauses until it is killed;
  // this is done with and without die_with_parent.
  for (bool die_with_parent : {true, false}) {
    SCOPED_TRACE(die_with_parent);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      auto command = program("sleep", {"60"});
      // All three streams are Null, so the sleep holds no pipe back to the forked process.
      command.stdin_mode = command.stdout_mode = command.stderr_mode = Command::Stdio::Null;
      command.die_with_parent = die_with_parent;
      auto child = runtime::spawn(command);
      pid_t pid = child ? child->pid : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t sleeper = -1;
    // A pid of -1 here means spawn failed in the forked process, which the next assertion rejects.
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_GT(sleeper, 0);

    ::kill(parent, SIGKILL);
    // Reaping the forked process makes sure it has ended before the sleeper is checked.
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    // The kernel's kill comes at once; the other one is given a little while to show it stays.
    EXPECT_EQ(ends(sleeper, std::chrono::milliseconds(die_with_parent ? 5000 : 300)),
              die_with_parent);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
  }
}

TEST(Spawn, TheChildGetsNoDescriptorOfOursBesidesItsStreams) {
  // Opened without O_CLOEXEC, so it survives exec unless spawn closes every extra descriptor
  // itself.
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
  ASSERT_GE(leaked, 0);
  // No pipeline: the shell itself would hold the pipe's ends while ls lists its descriptors.
  auto captured = runtime::run_and_capture(sh("ls -m /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(captured) << captured.error();
  // $$ is the shell's pid, expanded before ls runs; only the three standard streams may be open.
  EXPECT_EQ(captured->out, "0, 1, 2\n");
}

}  // namespace
}  // namespace runtime_test
