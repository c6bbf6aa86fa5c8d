/*
 * Tests for runtime::supervise, which starts a command under a separate supervisor process and
 * returns a SupervisedChild handle with the child's pipes, wait, kill, kill_tree and the
 * supervisor's pid. They check the reported exit status and output, start-up errors, that kill
 * ends the child alone while kill_tree also ends kept background children and setsid daemons, and
 * that leftovers end when the handle is destroyed, when the starting thread exits or when the
 * program holding the handle is killed. The last test checks that neither supervisor nor child
 * inherits the caller's descriptors.
 */
#include "runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "process_helpers.hpp"

namespace runtime_test {
namespace {

using runtime::Command;

// Supervised children. The test process is no reaper here: whatever escaped the supervisor
// would live on below init, where the test could not see it ended.
class Supervised : public ::testing::Test {
 protected:
  // Polls /proc every 5 ms for up to 20 s; a zombie counts as ended because it can no longer run,
  // whoever its parent is.
  static bool ends(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = proc_state(pid);
      if (!s.exists || s.state == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A zombie counts as not alive, for the same reason as in ends.
  static bool alive(pid_t pid) {
    auto s = proc_state(pid);
    return s.exists && s.state != 'Z';
  }
  // Parses one decimal line; a line with no number yields 0, which the callers reject with
  // ASSERT_GT.
  static pid_t read_pid(int fd) {
    return static_cast<pid_t>(std::strtol(read_line(fd).c_str(), nullptr, 10));
  }
  // Reads until end of file or an error, so it returns only once every holder of the pipe's write
  // end has closed it.
  static std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  // A kept child and a daemon (setsid, then a fork whose parent ends) that each print their pid.
  static constexpr const char* kTree = "sleep 300 & echo $!; setsid sh -c 'sleep 300 & echo $!'; ";
};

TEST_F(Supervised, RunsTheCommandAndTellsHowItEnded) {
  struct Case {
    std::string script;
    std::string out, err;
    std::optional<int> code, signal;
  } cases[] = {
      {"echo out; echo err >&2; exit 7", "out\n", "err\n", 7, std::nullopt},
      {"echo $OLLAMA_HOST", "127.0.0.1:1\n", "", 0, std::nullopt},
      {"kill -9 $$", "", "", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto command = sh(c.script);
    // The same override is set for every case, and the second case prints it back; standard input
    // is Null so nothing waits for input.
    command.env = {{"OLLAMA_HOST", "127.0.0.1:1"}};
    command.stdin_mode = Command::Stdio::Null;
    auto child = runtime::supervise(command);
    ASSERT_TRUE(child) << child.error();
    // Both pipes end with the child: neither the supervisor nor another child holds them.
    EXPECT_EQ(read_all((*child)->stdout_fd.get()), c.out);
    EXPECT_EQ(read_all((*child)->stderr_fd.get()), c.err);
    auto status = (*child)->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    // Taken before reset, because destroying the handle is expected to reap the supervisor too.
    const pid_t supervisor = (*child)->supervisor_pid();
    child->reset();
    EXPECT_FALSE(proc_state(supervisor).exists) << "the supervisor is reaped";
  }
  // Not found on PATH, and not there to exec (told by the supervisor).
  for (const char* name : {"tesselin-no-such-program", "/nonexistent/ollama"}) {
    auto missing = runtime::supervise(program(name));
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)") << name;
  }
}

TEST_F(Supervised, KillTreeEndsKeptChildrenAndDaemons) {
  auto child = runtime::supervise(sh(std::string(kTree) + "wait"));
  ASSERT_TRUE(child) << child.error();
  const pid_t kept = read_pid((*child)->stdout_fd.get());
  const pid_t daemon = read_pid((*child)->stdout_fd.get());
  ASSERT_GT(kept, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(alive(daemon));
  // The daemon is outside the child's own descendants, so kill_tree has to reach it by some other
  // means than the child's parentage.
  ASSERT_NE(proc_state(daemon).ppid, (*child)->pid()) << "its parent has ended";

  (*child)->kill_tree();
  // No polling follows, so by the time kill_tree returns the child, the kept sleep and the daemon
  // must be dead or zombies.
  EXPECT_FALSE(alive((*child)->pid()));
  EXPECT_FALSE(alive(kept));
  EXPECT_FALSE(alive(daemon));
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // After the child has been killed and waited on, kill reports failure.
  EXPECT_FALSE((*child)->kill()) << "nothing left to kill";
}

TEST_F(Supervised, WhatAnEndedChildLeftLivesUntilTheHandleGoes) {
  auto child = runtime::supervise(sh(std::string(kTree) + "exit 3"));
  ASSERT_TRUE(child) << child.error();
  const pid_t kept = read_pid((*child)->stdout_fd.get());
  const pid_t daemon = read_pid((*child)->stdout_fd.get());
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 3);
  EXPECT_TRUE(alive(kept));
  EXPECT_TRUE(alive(daemon));
  // Killing an ended child fails with this exact message and leaves what the child started
  // running.
  auto killed = (*child)->kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "the process has ended");

  const pid_t supervisor = (*child)->supervisor_pid();
  child->reset();
  // Destroying the handle ends the leftovers and reaps the supervisor.
  EXPECT_TRUE(ends(kept));
  EXPECT_TRUE(ends(daemon));
  EXPECT_FALSE(proc_state(supervisor).exists);
}

TEST_F(Supervised, KillEndsTheChildAlone) {
  auto child = runtime::supervise(sh("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  const pid_t kept = read_pid((*child)->stdout_fd.get());
  ASSERT_TRUE((*child)->kill());
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // kill signals only the child, so its background sleep survives until the handle is destroyed.
  EXPECT_TRUE(alive(kept)) << "until the handle goes";
  child->reset();
  EXPECT_TRUE(ends(kept));
}

TEST_F(Supervised, TheTreeGoesWithTheThreadThatStartedIt) {
  std::unique_ptr<runtime::SupervisedChild> started;
  pid_t kept = -1, daemon = -1;
  // The handle outlives the thread that started it, yet wait reports SIGKILL, so that thread's
  // exit alone must end the tree.
  std::thread([&] {
    auto child = runtime::supervise(sh(std::string(kTree) + "wait"));
    if (!child) return;
    started = std::move(*child);
    kept = read_pid(started->stdout_fd.get());
    daemon = read_pid(started->stdout_fd.get());
  }).join();
  ASSERT_TRUE(started);
  ASSERT_GT(kept, 0);
  ASSERT_GT(daemon, 0);
  auto status = started->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ends(kept));
  EXPECT_TRUE(ends(daemon));
}

TEST_F(Supervised, TheTreeGoesWhenTheProgramIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto command = sh(std::string(kTree) + "wait");
    // The forked process's standard output is the report pipe, so the pids the tree prints reach
    // the test directly.
    command.stdout_mode = Command::Stdio::Inherit;
    ::dup2(report[1], STDOUT_FILENO);
    auto child = runtime::supervise(command);
    if (!child) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  const pid_t kept = read_pid(report[0]);
  const pid_t daemon = read_pid(report[0]);
  ASSERT_GT(kept, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(alive(daemon));

  ::kill(parent, SIGKILL);
  // Only the forked program is killed and reaped, and no handle is destroyed by the test, so the
  // tree must end without any call from this process.
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  EXPECT_TRUE(ends(kept));
  EXPECT_TRUE(ends(daemon));
  ::close(report[0]);
}

TEST_F(Supervised, NeitherTheSupervisorNorTheChildHoldsDescriptorsOfOurs) {
  TempDir dir;
  const auto marker = dir.path / "ours";
  // The file lives in a fresh folder, so any descriptor that resolves to it can only be the one
  // opened here.
  const int leaked = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  // No pipeline: the shell itself would hold the pipe's ends while ls lists its descriptors.
  auto command = sh("ls -m /proc/$$/fd; exec sleep 300");
  command.stdin_mode = Command::Stdio::Null;
  auto child = runtime::supervise(command);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_line((*child)->stdout_fd.get()), "0, 1, 2");
  const std::string fds = "/proc/" + std::to_string((*child)->supervisor_pid()) + "/fd";
  // Each of the supervisor's descriptors is resolved; none may point at the marker file.
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code error;
    EXPECT_NE(fs::read_symlink(e.path(), error), marker) << e.path();
  }
  (*child)->kill_tree();
}

}  // namespace
}  // namespace runtime_test
