#include "runtime/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "child_plan.hpp"
#include "procfs.hpp"
#include "runtime/os_error.hpp"
#include "runtime/tree_kill.hpp"

namespace runtime {

namespace {

using detail::ChildPlan;
using detail::make_pipe;
using detail::prepare_child;
using detail::proc_access;
using detail::run_child;

std::optional<ExitStatus> try_wait_nowait(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;
  return ExitStatus{};
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

}  // namespace

std::expected<ChildProcess, std::string> spawn(const Command& command) {
  {
    // The tree kill's descriptors are taken now, while there are some to take.
    auto& access = proc_access();
    std::lock_guard lock(access.mutex);
    access.prepare();
  }
  ChildProcess child;
  auto prepared = prepare_child(command, child.stdin_fd, child.stdout_fd, child.stderr_fd);
  if (!prepared) return std::unexpected(os_error(prepared.error()));
  auto report = make_pipe();
  if (!report) return std::unexpected(os_error(report.error()));

  ChildPlan plan = (*prepared)->plan;
  plan.parent = ::getpid();
  plan.report_fd = report->write.get();

  // A plain fork, not posix_spawn: the death signal must be asked for in the child itself.
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) run_child(plan);

  // The parent's copies of the child's ends go now, so that the pipes end with the child.
  (*prepared)->close_child_ends();
  report->write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    // The exec failed: the child has ended already; reap it.
    (void)wait_for(pid);
    return std::unexpected(os_error(child_error));
  }
  child.pid = pid;
  return child;
}

std::expected<Captured, std::string> run_and_capture(
    Command command, std::optional<std::chrono::milliseconds> limit) {
  command.stdin_mode = Command::Stdio::Null;
  command.stdout_mode = Command::Stdio::Pipe;
  command.stderr_mode = Command::Stdio::Pipe;
  // The calling thread waits here until the child has ended, so it outlives the child.
  command.die_with_parent = true;
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());

  using clock = std::chrono::steady_clock;
  const auto deadline = limit ? std::optional(clock::now() + *limit) : std::nullopt;
  UniqueFd pidfd = open_pidfd(child->pid);

  Captured result;
  std::array<UniqueFd*, 2> fds{&child->stdout_fd, &child->stderr_fd};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  bool exited = false;
  char buf[65536];

  // Read both pipes together so that neither can fill up and stall the child, until both
  // have ended and the child has exited.
  while (*fds[0] || *fds[1] || !exited) {
    if (!exited && try_wait_nowait(child->pid)) exited = true;
    if (!*fds[0] && !*fds[1] && exited) break;

    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
      if (left <= 0) {
        kill_process_tree(child->pid);
        (void)wait_for(child->pid);
        return std::unexpected("did not finish within " + std::to_string(limit->count()) + " ms");
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // Without a process descriptor to tell us of the exit, look again every little while.
    if (!exited && !pidfd) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

    std::array<pollfd, 3> pfds{};
    std::array<int, 3> which{};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        pfds[n] = {fds[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (!exited && pidfd) {
      pfds[n] = {pidfd.get(), POLLIN, 0};
      which[n++] = 2;
    }
    int r = ::poll(pfds.data(), n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      kill_process_tree(child->pid);
      (void)wait_for(child->pid);
      return std::unexpected(os_error(e));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (which[k] == 2 || pfds[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();
      }
    }
  }

  auto status = wait_for(child->pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace runtime
