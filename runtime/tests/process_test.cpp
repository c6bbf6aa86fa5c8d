/*
 * Tests process spawning, capture, waiting, tree killing and supervision against real child
 * processes, using /proc to see what still lives. Spawn and RunAndCapture tests check errors,
 * environment, working folder, streams and exit statuses. ProcessTree tests make the test process
 * a child subreaper, so orphans come back to it where they can be checked and reaped. Supervised
 * tests run without that, so anything that escaped the supervisor would not come back. Small
 * helpers start sh scripts, read a line from a pipe with a deadline, and parse /proc/<pid>/stat.
 */
#include "runtime/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/supervisor.hpp"
#include "runtime/tree_kill.hpp"
#include "runtime/wait.hpp"

namespace {

using runtime::Command;
namespace fs = std::filesystem;

// Builds a Command from a program name and its arguments, leaving every other field as Command
// sets it.
Command program(std::string name, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(name);
  c.args = std::move(args);
  return c;
}

// Runs the script through sh -c, so tests can use $!, $$, & and wait.
Command sh(std::string script) {
  return program("sh", {"-c", std::move(script)});
}

// A private folder for files a test needs, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer it is given and creates the folder there, which is
    // why tmpl.data() is passed rather than a copy.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // Writes the text into a file in the folder and sets its permissions exactly. For example, read
  // and write without execute gives a script that exists but cannot run.
  fs::path write(const std::string& name, const std::string& text, fs::perms perms) const {
    fs::path p = path / name;
    std::ofstream(p) << text;
    fs::permissions(p, perms);
    return p;
  }
};

// Reads one line from the pipe, giving up after a few seconds so that a fault cannot hang.
std::string read_line(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in 100 ms steps so the 10 s deadline is checked even while the pipe stays quiet. Reading
  // one byte at a time takes nothing past the newline from the pipe.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // At end of file or on a read error, whatever was gathered so far is returned, without a
    // newline.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

struct ProcState {
  bool exists;
  char state;
  pid_t ppid;
};

// Reads the state and the parent pid from /proc/<pid>/stat. A missing file means the process has
// ended and been reaped, and gives exists false.
ProcState proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {false, '?', 0};
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')'. State and ppid are the next two fields there.
  auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 1));
  ProcState s{true, '?', 0};
  rest >> s.state >> s.ppid;
  return s;
}

// Living (non-zombie) processes whose parent is this test process.
std::vector<pid_t> living_children() {
  std::vector<pid_t> out;
  // Walks every /proc entry. A process that ends mid-scan just reads as not existing.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Skips entries that are not pids, such as self, before stoi could throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto s = proc_state(pid);
    // Zombie (Z) and dead (X) children have ended but are not yet reaped, so they are left out.
    if (s.exists && s.ppid == ::getpid() && s.state != 'Z' && s.state != 'X') out.push_back(pid);
  }
  return out;
}

// Each failure must give the same message from both spawn and run_and_capture. A missing name, a
// missing path and an empty name give ENOENT, and a file without execute permission gives EACCES.
TEST(Spawn, ReportsWhyAProgramCannotStart) {
  TempDir dir;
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
  for (const auto& c : cases) {
    auto child = runtime::spawn(program(c.program));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
    auto captured = runtime::run_and_capture(program(c.program));
    ASSERT_FALSE(captured) << c.program;
    EXPECT_EQ(captured.error(), c.error) << c.program;
  }
}

// The probe exists only in the temporary folder, so finding it proves the bare name is looked up
// on the PATH in the child's env, not on the test process's own PATH.
TEST(Spawn, FindsBareNamesOnTheChildsPath) {
  TempDir dir;
  dir.write("tesselin-probe", "#!/bin/sh\necho found\n", fs::perms::owner_all);
  auto command = program("tesselin-probe");
  command.env = {{"PATH", dir.path.string() + ":/usr/bin:/bin"}};
  auto captured = runtime::run_and_capture(command);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "found\n");
}

// Entries in env are overrides on top of the inherited environment: variables not named pass
// through, and named ones are replaced or added.
TEST(Spawn, EnvironmentOverridesReplaceAndAdd) {
  ::setenv("TESSELIN_INHERITED", "kept", 1);
  ::setenv("TESSELIN_REPLACED", "old", 1);
  auto command =
      sh("printf '%s|%s|%s' \"$TESSELIN_INHERITED\" \"$TESSELIN_REPLACED\" \"$TESSELIN_ADDED\"");
  command.env = {{"TESSELIN_REPLACED", "new"}, {"TESSELIN_ADDED", "added"}};
  auto captured = runtime::run_and_capture(command);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "kept|new|added");
  // Exactly one TESSELIN_REPLACED in the child's environment.
  auto list = sh("env | grep -c '^TESSELIN_REPLACED='");
  list.env = {{"TESSELIN_REPLACED", "new"}};
  // grep -c prints the number of matching lines, so "1\n" means one entry. A leftover inherited
  // entry beside the override would print 2.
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
  // Drops pwd's trailing newline and compares with the canonical path, since the temporary folder
  // may be reached through symbolic links.
  EXPECT_EQ(fs::path(captured->out.substr(0, captured->out.size() - 1)), fs::canonical(dir.path));
}

TEST(Spawn, NewProcessGroupAndPipedStdin) {
  auto command = program("cat");
  command.new_process_group = true;
  auto child = runtime::spawn(command);
  ASSERT_TRUE(child) << child.error();
  // With new_process_group the child leads its own group, so its group id equals its pid.
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  ASSERT_EQ(::write(child->stdin_fd.get(), "ping\n", 5), 5);
  EXPECT_EQ(read_line(child->stdout_fd.get()), "ping");
  child->stdin_fd.reset();  // end of input ends cat
  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

TEST(Spawn, WaitForANonChildIsAnError) {
  // Pid 1 is never a child of the test process, so waitpid fails with ECHILD, errno 10.
  auto status = runtime::wait_for(1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "No child processes (os error 10)");
}

// The codes cover the range 0 to 255. kill on $$ makes sh die by a signal, which leaves code empty
// and sets signal, and success holds only for code 0.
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
    EXPECT_EQ(captured->status.success(), c.code == 0) << c.script;
  }
}

TEST(RunAndCapture, CapturesBothOutputsWithEmptyInput) {
  // cat reads standard input first, so the script ends only if run_and_capture gives it an input
  // that is at end of file at once. Each stream is then checked on its own.
  auto captured = runtime::run_and_capture(sh("cat; printf out; printf err >&2; printf ' more'"));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "out more");
  EXPECT_EQ(captured->err, "err");
}

TEST(RunAndCapture, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills its pipe while standard output is still open and quiet: a reader
  // that drains one stream before the other would wait for ever here.
  const int n = 1 << 20;
  auto command = sh("head -c " + std::to_string(n) + " /dev/zero >&2; head -c " +
                    std::to_string(n) + " /dev/zero");
  // The 30 s limit turns a deadlock into a failure instead of a hang.
  auto captured = runtime::run_and_capture(command, std::chrono::seconds(30));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(captured->err.size(), static_cast<std::size_t>(n));
}

// Orphaned descendants come back to the test process, so the test can see how they ended.
class ProcessTree : public ::testing::Test {
 protected:
  // Subreaper status belongs to the whole process and stays on once set. Each ProcessTree test
  // sets it again, and the ASSERT stops the test if the call fails.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    // Reaps every ended child left behind, orphans included, without blocking on those still
    // running.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // Whether the process ends (or has ended) within a few seconds; a zombie counts as ended.
  static bool ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Polls every 5 ms until the pid is gone or a zombie, giving up at limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = proc_state(pid);
      if (!s.exists || s.state == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A leader of its own group whose child (sleep) prints its pid: root and child.
  static std::pair<runtime::ChildProcess, pid_t> group_with_child(const std::string& then) {
    // sh prints the background sleep's pid with $! before it runs then, so the first line read is
    // always that pid.
    auto command = sh("sleep 60 & echo $!; " + then);
    command.new_process_group = true;
    auto child = runtime::spawn(command);
    EXPECT_TRUE(child) << child.error();
    // A failed spawn or a missing line parses as 0 and fails EXPECT_GT. EXPECT is used because
    // ASSERT cannot return from a function that returns a value.
    pid_t grandchild = static_cast<pid_t>(std::strtol(read_line(child->stdout_fd.get()).c_str(), nullptr, 10));
    EXPECT_GT(grandchild, 0);
    return {std::move(*child), grandchild};
  }
};

// The 100 ms limit runs out during sleep 30. The failed capture must also have killed both sleeps,
// leaving no living children.
TEST_F(ProcessTree, LimitKillsTheTreeAndFails) {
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

TEST_F(ProcessTree, KillsChildAndGrandchildren) {
  // outer sh -> inner sh -> sleep; the two descendants print their pids.
  auto child = runtime::spawn(sh("sh -c 'sleep 60 & echo $!; wait' & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> descendants;
  descendants.reserve(2);
  for (int i = 0; i < 2; ++i) descendants.push_back(std::stoi(read_line(child->stdout_fd.get())));
  for (pid_t d : descendants) ASSERT_GT(d, 0);

  // The kill leaves the root for its parent, the test, to reap, so wait_for below still gets its
  // SIGKILL status.
  runtime::kill_process_tree(child->pid);

  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // Orphans handed to us are reaped by the kill itself.
  for (pid_t d : descendants) EXPECT_FALSE(proc_state(d).exists) << d;
  // No sleep or inner sh may be left running below the subreaper.
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

// The shell keeps forking, up to 400 sleeps, while it is being killed. Children started during a
// scan must be caught by kill_process_tree's repeated stop passes.
TEST_F(ProcessTree, KillsATreeThatIsStillGrowing) {
  auto child = runtime::spawn(
      sh("echo started; i=0; while [ $i -lt 400 ]; do sleep 60 & i=$((i+1)); done; wait"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(read_line(child->stdout_fd.get()), "started");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it be mid-way

  runtime::kill_process_tree(child->pid);

  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // Any sleep that escaped the stop passes would show up here as a living child.
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

// The pid has already been reaped, so /proc reports ENOENT and the kill does nothing. -5 is turned
// away by the pid <= 0 check before anything is read.
TEST_F(ProcessTree, APidThatIsGoneIsFine) {
  auto child = runtime::spawn(program("true"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(runtime::wait_for(child->pid));
  runtime::kill_process_tree(child->pid);
  runtime::kill_process_tree(-5);  // never a process group
}

TEST_F(ProcessTree, KillOfAnExitedButUnreapedChildLeavesItsStatus) {
  auto child = runtime::spawn(sh("exit 7"));
  ASSERT_TRUE(child);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie in place. The kill must not reap it, so the
  // exit code 7 can still be read afterwards.
  ASSERT_EQ(::waitid(P_PID, child->pid, &info, WEXITED | WNOWAIT), 0);
  runtime::kill_process_tree(child->pid);
  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
}

// With reaped=true, kill_process_tree reads nothing below the root. It finds the orphan only as a
// member of the group that has the root's number, and that group lasts while the orphan is in it.
TEST_F(ProcessTree, FindsTheOrphansOfAnEndedRootByItsGroup) {
  // The root ends at once; its child is handed to us and no longer hangs below the root.
  auto [root, orphan] = group_with_child("exit 0");
  auto status = runtime::wait_for(root.pid);
  ASSERT_TRUE(status) << status.error();
  // The orphan now hangs below the test process, the subreaper, not below its former root.
  ASSERT_NE(proc_state(orphan).ppid, root.pid);

  runtime::kill_process_tree(root.pid, /*reaped=*/true);
  EXPECT_TRUE(ends(orphan));
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

// With no descriptor free, any new open fails with EMFILE. The kill must still end both the root
// and the grandchild in its group.
TEST_F(ProcessTree, KillsTheTreeWhenNoDescriptorIsLeft) {
  auto [root, grandchild] = group_with_child("wait");
  root.stdout_fd.reset();
  // Fill the descriptor table under a lowered limit, then kill, then give everything back.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Lowers the soft limit to at most 256, so only a few dups fill the table.
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Calls dup until it fails, keeping that errno. It is checked only after every descriptor and
  // the old limit are given back, so a failed assertion cannot leave the table full.
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) filler.push_back(fd);
  const int full_errno = errno;
  runtime::kill_process_tree(root.pid);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(full_errno, EMFILE);

  EXPECT_TRUE(ends(root.pid));
  EXPECT_TRUE(ends(grandchild));
  auto status = runtime::wait_for(root.pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

// The child is alive, so with reaped=true its pid still exists and the first call returns at once
// without signalling anything. The second, plain call then kills it.
TEST_F(ProcessTree, AReapedRootWhosePidIsTakenAgainIsLeftAlone) {
  // A reaped root whose pid now names another process: nothing of that process is touched.
  auto other = runtime::spawn(program("sleep", {"60"}));
  ASSERT_TRUE(other) << other.error();
  runtime::kill_process_tree(other->pid, /*reaped=*/true);
  // A state other than Z shows the first call left the process running.
  EXPECT_NE(proc_state(other->pid).state, 'Z');
  runtime::kill_process_tree(other->pid);
  auto status = runtime::wait_for(other->pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// A child that starts `sleep` and is then killed outright: the sleep must not outlive it when
// it asked for that.
TEST_F(ProcessTree, AChildAskedToDieWithItsParentDoesSo) {
  // Each fork spawns sleep from a middle process that is then SIGKILLed, so only die_with_parent
  // decides whether the sleep follows it.
  for (bool die_with_parent : {true, false}) {
    SCOPED_TRACE(die_with_parent);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      auto command = program("sleep", {"60"});
      command.stdin_mode = command.stdout_mode = command.stderr_mode = Command::Stdio::Null;
      command.die_with_parent = die_with_parent;
      auto child = runtime::spawn(command);
      // The middle process sends the sleeper's pid, or -1 if spawn failed, over the pipe, then
      // pauses until it is killed.
      pid_t pid = child ? child->pid : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t sleeper = -1;
    // Because our write end is already closed, this read gets end of file instead of blocking if
    // the middle process dies before writing.
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_GT(sleeper, 0);

    ::kill(parent, SIGKILL);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    // The kernel's kill comes at once; the other one is given a little while to show it stays.
    EXPECT_EQ(ends(sleeper, std::chrono::milliseconds(die_with_parent ? 5000 : 300)),
              die_with_parent);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
  }
}

// The descriptor has no close-on-exec, so only spawn itself can keep it from the child. ls of sh's
// own fd folder ($$) must show just 0, 1 and 2.
TEST(Spawn, TheChildGetsNoDescriptorOfOursBesidesItsStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
  ASSERT_GE(leaked, 0);
  auto captured = runtime::run_and_capture(sh("ls /proc/$$/fd | tr '\\n' ' '"));
  ::close(leaked);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "0 1 2 ");
}

TEST(WaitWithin, TellsAnEndInTimeFromAChildStillRunning) {
  struct Case {
    Command command;
    std::chrono::milliseconds limit;
    std::optional<std::optional<int>> code;  // nothing: still running at the bound
  };
  // true and exit 3 end well inside 10 s and report their codes. sleep 1 outlasts 30 ms and gives
  // an empty result, and wait_within's detached thread reaps it later.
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
    // The completion handler stores the coroutine's result, and run_for keeps each case to at most
    // 20 s.
    boost::asio::co_spawn(io, runtime::wait_within(child->pid, c.limit),
                          [&](const std::exception_ptr&, auto result) { got = std::move(result); });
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

// Supervised children. The test process is no reaper here: whatever escaped the supervisor
// would live on below init, where the test could not see it ended.
class Supervised : public ::testing::Test {
 protected:
  // Waits up to 20 s for the pid to vanish or become a zombie, longer than ProcessTree::ends
  // allows by default.
  static bool ends(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = proc_state(pid);
      if (!s.exists || s.state == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Alive means present and not a zombie, so a reaped pid counts as not alive.
  static bool alive(pid_t pid) {
    auto s = proc_state(pid);
    return s.exists && s.state != 'Z';
  }
  // Parses one line as a pid. An empty or unreadable line gives 0, which the tests' ASSERT_GT
  // catches.
  static pid_t read_pid(int fd) {
    return static_cast<pid_t>(std::strtol(read_line(fd).c_str(), nullptr, 10));
  }
  // Reads until end of file, so it returns only once every holder of the pipe's write end has
  // closed it.
  static std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  // A kept child and a daemon (setsid, then a fork whose parent ends) that each print their pid.
  static constexpr const char* kTree = "sleep 300 & echo $!; setsid sh -c 'sleep 300 & echo $!'; ";
};

// Each case reads all output before waiting. The second case shows env reaches the child through
// the supervisor, and the third shows a death by signal is passed on as the signal.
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
    const pid_t supervisor = (*child)->supervisor_pid();
    // reset destroys the SupervisedChild, after which the supervisor's /proc entry must be gone.
    child->reset();
    EXPECT_FALSE(proc_state(supervisor).exists) << "the supervisor is reaped";
  }
  // Not found on PATH, and not there to exec (told by the supervisor).
  for (const char* name : {"tesselin-no-such-program", "/nonexistent/ollama"}) {
    // Both failures come back from supervise itself, as ENOENT, not from a later wait on a handle.
    auto missing = runtime::supervise(program(name));
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)") << name;
  }
}

// kTree leaves a sleep kept by the shell and a daemon in its own session whose parent has ended.
// Neither the child's parent chain nor its process group reaches the daemon, yet kill_tree must
// end it.
TEST_F(Supervised, KillTreeEndsKeptChildrenAndDaemons) {
  auto child = runtime::supervise(sh(std::string(kTree) + "wait"));
  ASSERT_TRUE(child) << child.error();
  const pid_t kept = read_pid((*child)->stdout_fd.get());
  const pid_t daemon = read_pid((*child)->stdout_fd.get());
  ASSERT_GT(kept, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(alive(daemon));
  ASSERT_NE(proc_state(daemon).ppid, (*child)->pid()) << "its parent has ended";

  (*child)->kill_tree();
  // These checks run right after kill_tree returns, with no waiting, so the tree must already be
  // down.
  EXPECT_FALSE(alive((*child)->pid()));
  EXPECT_FALSE(alive(kept));
  EXPECT_FALSE(alive(daemon));
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // Once the child has ended and been waited for, kill returns an error.
  EXPECT_FALSE((*child)->kill()) << "nothing left to kill";
}

// The child exits with its descendants still running, and they stay alive while the handle lives.
// kill then fails because the child has ended, and destroying the handle ends the rest and the
// supervisor.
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
  auto killed = (*child)->kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "the process has ended");

  const pid_t supervisor = (*child)->supervisor_pid();
  child->reset();
  EXPECT_TRUE(ends(kept));
  EXPECT_TRUE(ends(daemon));
  EXPECT_FALSE(proc_state(supervisor).exists);
}

// kill signals only the child, so its background sleep survives until reset takes the rest down
// with the handle.
TEST_F(Supervised, KillEndsTheChildAlone) {
  auto child = runtime::supervise(sh("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  const pid_t kept = read_pid((*child)->stdout_fd.get());
  ASSERT_TRUE((*child)->kill());
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(alive(kept)) << "until the handle goes";
  child->reset();
  EXPECT_TRUE(ends(kept));
}

// The handle is made on a thread that then exits, and the tree is killed when that thread ends
// even though the handle still lives, as the SIGKILL status shows.
TEST_F(Supervised, TheTreeGoesWithTheThreadThatStartedIt) {
  std::unique_ptr<runtime::SupervisedChild> started;
  pid_t kept = -1, daemon = -1;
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

// A forked process holds the supervised tree and is SIGKILLed, so no destructor of its runs. The
// kept sleep and the daemon must still end.
TEST_F(Supervised, TheTreeGoesWhenTheProgramIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto command = sh(std::string(kTree) + "wait");
    // Inherit, together with the dup2 that follows, sends the tree's pid lines into the report
    // pipe.
    command.stdout_mode = Command::Stdio::Inherit;
    ::dup2(report[1], STDOUT_FILENO);
    auto child = runtime::supervise(command);
    if (!child) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  // The shell writes the kept sleep's pid before running setsid, so the lines come in the order
  // kept, then daemon.
  const pid_t kept = read_pid(report[0]);
  const pid_t daemon = read_pid(report[0]);
  ASSERT_GT(kept, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(alive(daemon));

  ::kill(parent, SIGKILL);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  EXPECT_TRUE(ends(kept));
  EXPECT_TRUE(ends(daemon));
  ::close(report[0]);
}

// The marker file is open without close-on-exec during supervise. Neither the child's fd list nor
// any link in the supervisor's fd folder may show it.
TEST_F(Supervised, NeitherTheSupervisorNorTheChildHoldsDescriptorsOfOurs) {
  TempDir dir;
  const auto marker = dir.path / "ours";
  const int leaked = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  auto command = sh("ls /proc/$$/fd | tr '\\n' ' '; echo; exec sleep 300");
  command.stdin_mode = Command::Stdio::Null;
  auto child = runtime::supervise(command);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_line((*child)->stdout_fd.get()), "0 1 2 ");
  const std::string fds = "/proc/" + std::to_string((*child)->supervisor_pid()) + "/fd";
  // Each entry links to something the supervisor holds. An unreadable link leaves an empty path
  // with error set, which can never equal the marker.
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code error;
    EXPECT_NE(fs::read_symlink(e.path(), error), marker) << e.path();
  }
  (*child)->kill_tree();
}
