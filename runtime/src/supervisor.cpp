#include "runtime/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "child_plan.hpp"
#include "runtime/os_error.hpp"

namespace runtime {

// The supervisor is forked from a process that has other threads, and does not exec: it makes
// only system calls, on memory of its own stack, until it ends.

namespace {

using detail::above_std;
using detail::ChildPlan;
using detail::make_pipe;
using detail::prepare_child;
using detail::run_child;
using detail::StdioPlan;

// What the supervisor tells on its status pipe, one record per write (atomic on a pipe).
struct Report {
  std::int32_t kind;
  std::int32_t value;
};
constexpr std::int32_t kStarted = 1;  // value: the child's pid
constexpr std::int32_t kFailed = 2;   // value: why the child could not exec (errno)
constexpr std::int32_t kExited = 3;   // value: the child's wait status

// Commands on the control channel, each answered with one byte.
constexpr char kKillChild = 'k';  // answer: kKilled, or kEnded when the child is gone already
constexpr char kKillTree = 't';   // answer: kDone once everything is gone
constexpr char kKilled = 'y';
constexpr char kEnded = 'n';
constexpr char kDone = 'd';

struct SupervisorPlan {
  ChildPlan child;
  pid_t program = 0;  // the process that started the supervisor
  int control = -1;
  int status = -1;
};

// A supervisor's view of one process in /proc.
struct Entry {
  pid_t ppid = 0;
  char state = '?';
};

bool raw_read_entry(pid_t pid, Entry& out) {
  // "/proc/<pid>/stat", written without the formatting functions.
  char path[32] = "/proc/";
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;

  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  // "pid (comm) state ppid ...": comm may hold anything, so it ends at the last ')'.
  ssize_t close = got - 1;
  while (close >= 0 && buf[close] != ')') --close;
  if (close < 0 || close + 4 >= got) return false;
  out.state = buf[close + 2];
  pid_t ppid = 0;
  for (ssize_t k = close + 4; k < got && buf[k] >= '0' && buf[k] <= '9'; ++k)
    ppid = ppid * 10 + (buf[k] - '0');
  out.ppid = ppid;
  return true;
}

// Whether `pid` lives below `self`, by its chain of parents. As the reaper of its tree the
// supervisor is an ancestor of everything its child started, whoever ended in between.
bool raw_below(pid_t pid, pid_t self, Entry& entry) {
  if (!raw_read_entry(pid, entry)) return false;
  Entry up = entry;
  for (int depth = 0; depth < 4096; ++depth) {
    if (up.ppid == self) return true;
    if (up.ppid <= 1 || !raw_read_entry(up.ppid, up)) return false;
  }
  return false;
}

// Sends `sig` to every process below the supervisor (with SIGSTOP only to those not stopped
// yet); how many it was sent to.
int raw_signal_tree(int proc_fd, pid_t self, int sig) {
  int sent = 0;
  ::lseek(proc_fd, 0, SEEK_SET);
  alignas(8) char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, proc_fd, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      pid_t pid = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 1 || pid == self) continue;
      Entry entry;
      if (!raw_below(pid, self, entry)) continue;
      if (sig == SIGSTOP && (entry.state == 'T' || entry.state == 't' || entry.state == 'Z'))
        continue;
      if (::kill(pid, sig) == 0) ++sent;
    }
  }
  return sent;
}

long raw_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct Supervisor {
  SupervisorPlan plan;
  pid_t self = 0;
  pid_t child = -1;
  bool child_reaped = false;
  bool released = false;  // the program let go of the handle
  int signals = -1;       // signalfd: SIGCHLD, and the ends asked of us
  int proc = -1;

  void report(std::int32_t kind, std::int32_t value) const {
    const Report r{kind, value};
    ssize_t ignored = ::write(plan.status, &r, sizeof r);
    (void)ignored;
  }

  // Collects every child that has ended; tells the child's own end. False when none is left.
  bool reap() {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;  // ECHILD: nothing below us any more
      if (r == 0) return true;
      if (r == child && !child_reaped) {
        child_reaped = true;
        report(kExited, status);
      }
    }
  }

  void drain_signals() const {
    signalfd_siginfo info[8];
    while (::read(signals, info, sizeof info) > 0) {
    }
  }

  // Kills everything below us and waits until it is gone; a process that will not die (stuck
  // in the kernel) holds us only so long.
  void kill_all() {
    if (proc < 0) proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Stopped first, from whatever is found: a stopped process neither forks nor reaps, so the
    // tree holds still and its pids keep naming it.
    if (proc >= 0) {
      for (int pass = 0; pass < 5 && raw_signal_tree(proc, self, SIGSTOP) > 0; ++pass) {
      }
    }
    const long deadline = raw_now_ms() + 10000;
    for (;;) {
      if (proc >= 0) raw_signal_tree(proc, self, SIGKILL);
      if (!child_reaped) ::kill(child, SIGKILL);
      if (!reap()) return;
      if (raw_now_ms() >= deadline) return;
      // The next end wakes us (SIGCHLD), or a little while passes.
      pollfd p{signals, POLLIN, 0};
      ::poll(&p, 1, 20);
      drain_signals();
    }
  }

  [[noreturn]] void end() {
    kill_all();
    ::_exit(0);
  }

  void answer(char a) const {
    ssize_t ignored = ::send(plan.control, &a, 1, MSG_NOSIGNAL);
    (void)ignored;
  }

  [[noreturn]] void serve() {
    for (;;) {
      pollfd fds[2] = {{plan.control, POLLIN, 0}, {signals, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end();
      }
      if (fds[1].revents != 0) {
        signalfd_siginfo info[8];
        ssize_t got = ::read(signals, info, sizeof info);
        for (ssize_t k = 0; got > 0 && k < got / static_cast<ssize_t>(sizeof info[0]); ++k)
          if (info[k].ssi_signo != SIGCHLD) end();  // our thread of the program ended, or a stop
        (void)reap();
        if (released && child_reaped) end();
      }
      if (fds[0].revents != 0) {
        char command = 0;
        ssize_t got = ::recv(plan.control, &command, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // Released (or the program is gone, which the death signal tells as well): the child
          // may finish what it does, and what it leaves goes with it.
          released = true;
          ::close(plan.control);
          plan.control = -1;  // poll skips it
          (void)reap();
          if (child_reaped) end();
          continue;
        }
        if (command == kKillChild) {
          (void)reap();
          answer(!child_reaped && ::kill(child, SIGKILL) == 0 ? kKilled : kEnded);
        } else if (command == kKillTree) {
          kill_all();
          answer(kDone);
        }
      }
    }
  }
};

// Closes every descriptor but the standard streams and those in `keep`.
void raw_close_all_but(int* keep, int count) {
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  unsigned from = STDERR_FILENO + 1;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < from) continue;
    if (static_cast<unsigned>(keep[i]) > from)
      ::syscall(SYS_close_range, from, static_cast<unsigned>(keep[i]) - 1, 0U);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

[[noreturn]] void run_supervisor(const SupervisorPlan& plan) {
  Supervisor s;
  s.plan = plan;
  s.self = ::getpid();
  // Every signal stays blocked (the spawner blocked them around the fork); the ones we care
  // for are read from a descriptor. The death of the starting thread is told with SIGTERM.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ::_exit(127);
  if (::getppid() != plan.program) ::_exit(127);  // the program is gone already
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    s.report(kFailed, errno);
    ::_exit(127);
  }

  // Nothing of the program's (listening sockets, other children's pipes and supervisors) may
  // stay open here.
  int keep[5] = {plan.control, plan.status, -1, -1, -1};
  int kept = 2;
  for (const StdioPlan* io : plan.child.stdio)
    if (io->mode == Command::Stdio::Pipe) keep[kept++] = io->child_end.get();
  raw_close_all_but(keep, kept);

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&wanted, sig);
  s.signals = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signals < 0) {
    s.report(kFailed, errno);
    ::_exit(127);
  }

  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    s.report(kFailed, errno);
    ::_exit(127);
  }
  ChildPlan child = plan.child;
  child.parent = s.self;
  child.die_with_parent = true;  // should the supervisor be killed outright
  child.report_fd = exec_report[1];
  const pid_t pid = ::fork();
  if (pid < 0) {
    s.report(kFailed, errno);
    ::_exit(127);
  }
  if (pid == 0) run_child(child);
  s.child = pid;
  ::close(exec_report[1]);
  for (const StdioPlan* io : plan.child.stdio)
    if (io->mode == Command::Stdio::Pipe) ::close(io->child_end.get());

  int error = 0;
  ssize_t got;
  do {
    got = ::read(exec_report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    s.report(kFailed, error);
    ::_exit(127);
  }
  s.report(kStarted, pid);
  s.serve();
}

std::expected<Report, std::string> read_report(int fd) {
  Report r{};
  ssize_t got;
  do {
    got = ::read(fd, &r, sizeof r);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof r)) return r;
  if (got < 0) return std::unexpected(os_error(errno));
  return std::unexpected(std::string("the supervisor ended"));
}

}  // namespace

SupervisedChild::SupervisedChild(pid_t pid, pid_t supervisor, UniqueFd control, UniqueFd status)
    : pid_(pid),
      supervisor_(supervisor),
      control_(std::move(control)),
      status_(std::move(status)) {}

SupervisedChild::~SupervisedChild() {
  kill_tree();
  release();
  finish();
}

std::expected<ExitStatus, std::string> SupervisedChild::wait() {
  for (;;) {
    auto r = read_report(status_.get());
    if (!r) return std::unexpected(r.error());
    if (r->kind == kExited) return ExitStatus::from_wait_status(r->value);
  }
}

void SupervisedChild::finish() {
  if (reaped_) return;
  while (read_report(status_.get())) {
  }
  (void)wait_for(supervisor_);
  reaped_ = true;
}

std::optional<char> SupervisedChild::ask(char command) {
  std::lock_guard lock(mutex_);
  if (!control_) return std::nullopt;
  ssize_t sent;
  do {
    sent = ::send(control_.get(), &command, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) return std::nullopt;
  char answer = 0;
  ssize_t got;
  do {
    got = ::recv(control_.get(), &answer, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return std::nullopt;
  return answer;
}

std::expected<void, std::string> SupervisedChild::kill() {
  if (ask(kKillChild) == kKilled) return {};
  return std::unexpected(std::string("the process has ended"));
}

void SupervisedChild::kill_tree() {
  // Without an answer the supervisor has ended, and it ends only once its tree is gone.
  (void)ask(kKillTree);
}

void SupervisedChild::release() {
  std::lock_guard lock(mutex_);
  control_.reset();
}

std::expected<std::unique_ptr<SupervisedChild>, std::string> supervise(const Command& command) {
  UniqueFd stdin_fd, stdout_fd, stderr_fd;
  auto prepared = prepare_child(command, stdin_fd, stdout_fd, stderr_fd);
  if (!prepared) return std::unexpected(os_error(prepared.error()));
  auto status = make_pipe();
  if (!status) return std::unexpected(os_error(status.error()));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(os_error(errno));
  auto control_ours = above_std(pair[0]);
  auto control_theirs = above_std(pair[1]);
  if (!control_ours) return std::unexpected(os_error(control_ours.error()));
  if (!control_theirs) return std::unexpected(os_error(control_theirs.error()));

  SupervisorPlan plan;
  plan.child = (*prepared)->plan;
  plan.program = ::getpid();
  plan.control = control_theirs->get();
  plan.status = status->write.get();

  // Signals stay blocked from the fork until the supervisor reads them from a descriptor: none
  // of this process's handlers may run in it.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t supervisor = ::fork();
  const int fork_error = errno;
  if (supervisor == 0) run_supervisor(plan);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (supervisor < 0) return std::unexpected(os_error(fork_error));

  (*prepared)->close_child_ends();
  control_theirs->reset();
  status->write.reset();
  auto first = read_report(status->read.get());
  if (!first || first->kind != kStarted) {
    (void)wait_for(supervisor);
    if (!first) return std::unexpected(first.error());
    return std::unexpected(os_error(first->value));
  }
  auto child = std::make_unique<SupervisedChild>(first->value, supervisor, std::move(*control_ours),
                                                 std::move(status->read));
  child->stdin_fd = std::move(stdin_fd);
  child->stdout_fd = std::move(stdout_fd);
  child->stderr_fd = std::move(stderr_fd);
  return child;
}

}  // namespace runtime
