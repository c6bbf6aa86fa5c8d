#include "runtime/tree_kill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wait.hpp"

namespace runtime_test {
namespace {

TEST_F(ProcessTree, KillsChildAndGrandchildren) {
  // outer sh -> inner sh -> sleep; the two descendants print their pids.
  auto child = runtime::spawn(sh("sh -c 'sleep 60 & echo $!; wait' & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> descendants;
  descendants.reserve(2);
  for (int i = 0; i < 2; ++i) descendants.push_back(std::stoi(read_line(child->stdout_fd.get())));
  for (pid_t d : descendants) ASSERT_GT(d, 0);

  runtime::kill_process_tree(child->pid);

  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // Orphans handed to us are reaped by the kill itself.
  for (pid_t d : descendants) EXPECT_FALSE(proc_state(d).exists) << d;
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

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
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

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
  ASSERT_EQ(::waitid(P_PID, child->pid, &info, WEXITED | WNOWAIT), 0);
  runtime::kill_process_tree(child->pid);
  auto status = runtime::wait_for(child->pid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
}

TEST_F(ProcessTree, FindsTheOrphansOfAnEndedRootByItsGroup) {
  // The root ends at once; its child is handed to us and no longer hangs below the root.
  auto [root, orphan] = group_with_child("exit 0");
  auto status = runtime::wait_for(root.pid);
  ASSERT_TRUE(status) << status.error();
  ASSERT_NE(proc_state(orphan).ppid, root.pid);

  runtime::kill_process_tree(root.pid, /*reaped=*/true);
  EXPECT_TRUE(ends(orphan));
  EXPECT_THAT(living_children(), ::testing::IsEmpty());
}

TEST_F(ProcessTree, KillsTheTreeWhenNoDescriptorIsLeft) {
  auto [root, grandchild] = group_with_child("wait");
  root.stdout_fd.reset();
  // Fill the descriptor table under a lowered limit, then kill, then give everything back.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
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

TEST_F(ProcessTree, AReapedRootWhosePidIsTakenAgainIsLeftAlone) {
  // A reaped root whose pid now names another process: nothing of that process is touched.
  auto other = runtime::spawn(program("sleep", {"60"}));
  ASSERT_TRUE(other) << other.error();
  runtime::kill_process_tree(other->pid, /*reaped=*/true);
  EXPECT_NE(proc_state(other->pid).state, 'Z');
  runtime::kill_process_tree(other->pid);
  auto status = runtime::wait_for(other->pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace runtime_test
