#include "runtime/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "runtime/os_error.hpp"

extern char** environ;

namespace runtime {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string os_error(int e) {
  char buf[256];
  const char* text = ::strerror_r(e, buf, sizeof buf);  // GNU variant: may return a static text
  return std::string(text) + " (os error " + std::to_string(e) + ")";
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A descriptor numbered 3 or above: a pipe end that landed on a standard stream's number (one
// that this process had closed) would be overwritten while the child's streams are set up.
std::expected<UniqueFd, int> above_std(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read = above_std(fds[0]);
  auto write = above_std(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

const std::string* find_env(const Command& c, std::string_view name) {
  // The last assignment wins, as it would when setting them one by one.
  const std::string* found = nullptr;
  for (const auto& [k, v] : c.env)
    if (k == name) found = &v;
  return found;
}

// Looks a bare program name up on PATH (the child's PATH when the command overrides it).
// A name holding a slash is used as given.
std::expected<std::string, int> resolve_program(const Command& c) {
  if (c.program.empty()) return std::unexpected(ENOENT);
  if (c.program.find('/') != std::string::npos) return c.program;

  std::string path;
  if (const std::string* p = find_env(c, "PATH")) {
    path = *p;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }

  int error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current folder
    std::string candidate = dir + "/" + c.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;  // like execvp: report a found but unusable file, keep looking
    }
    start = end + 1;
  }
  return std::unexpected(error);
}

std::vector<std::string> build_env(const Command& c) {
  std::vector<std::string> out;
  std::set<std::string> replaced;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (const std::string* v = find_env(c, name)) {
      if (replaced.insert(name).second) out.push_back(name + "=" + *v);
    } else {
      out.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : c.env) {
    if (replaced.insert(k).second) out.push_back(k + "=" + *find_env(c, k));
  }
  return out;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One standard stream of the child, as the child will set it up.
struct StdioPlan {
  Command::Stdio mode = Command::Stdio::Inherit;
  UniqueFd child_end;  // the pipe end the child keeps, when piped
};

std::expected<StdioPlan, int> plan_stdio(Command::Stdio mode, bool child_reads,
                                         UniqueFd& parent_end) {
  StdioPlan plan;
  plan.mode = mode;
  if (mode != Command::Stdio::Pipe) return plan;
  auto p = make_pipe();
  if (!p) return std::unexpected(p.error());
  if (child_reads) {
    plan.child_end = std::move(p->read);
    parent_end = std::move(p->write);
  } else {
    plan.child_end = std::move(p->write);
    parent_end = std::move(p->read);
  }
  return plan;
}

// Everything the child needs, made before the fork: after it only async-signal-safe calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  const StdioPlan* stdio[3] = {nullptr, nullptr, nullptr};
  bool new_process_group = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  int report_fd = -1;  // close-on-exec; gets errno when the child cannot exec
};

[[noreturn]] void child_fail(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, errno);
    // The parent may have died before the request was in place; then nobody would kill us.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.new_process_group && ::setpgid(0, 0) != 0) child_fail(plan.report_fd, errno);

  // No blocked signals and default dispositions, whatever this process has set up for itself
  // (an ignored SIGPIPE, say).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the child after fork has one thread
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int target = 0; target < 3; ++target) {
    const StdioPlan& s = *plan.stdio[target];
    int fd = -1;
    if (s.mode == Command::Stdio::Inherit) continue;
    if (s.mode == Command::Stdio::Null) {
      fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fail(plan.report_fd, errno);
    } else {
      fd = s.child_end.get();
    }
    // dup2 clears close-on-exec on the target only.
    if (::dup2(fd, target) < 0) child_fail(plan.report_fd, errno);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
  // Nothing of ours (listeners, other children's pipes) may live on in the child.
  ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan.report_fd, errno);
}

// A command made ready for the fork: the program found, the pipes made, every text in place.
// The plan points into it.
struct Prepared {
  std::string path;
  std::array<StdioPlan, 3> stdio;
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
  ChildPlan plan;

  void close_child_ends() {
    for (auto& s : stdio) s.child_end.reset();
  }
};

// The error number on failure. The parent's ends of the pipes go to `in`, `out` and `err`.
std::expected<std::unique_ptr<Prepared>, int> prepare_child(const Command& command, UniqueFd& in,
                                                            UniqueFd& out, UniqueFd& err) {
  auto program = resolve_program(command);
  if (!program) return std::unexpected(program.error());
  auto p = std::make_unique<Prepared>();
  p->path = std::move(*program);
  const std::array<std::pair<Command::Stdio, UniqueFd*>, 3> streams{
      {{command.stdin_mode, &in}, {command.stdout_mode, &out}, {command.stderr_mode, &err}}};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto planned = plan_stdio(streams[i].first, i == STDIN_FILENO, *streams[i].second);
    if (!planned) return std::unexpected(planned.error());
    p->stdio[i] = std::move(*planned);
    p->plan.stdio[i] = &p->stdio[i];
  }
  p->argv_s.reserve(command.args.size() + 1);
  p->argv_s.push_back(command.program);
  for (const auto& a : command.args) p->argv_s.push_back(a);
  p->env_s = build_env(command);
  p->argv = c_array(p->argv_s);
  p->envp = c_array(p->env_s);
  p->plan.path = p->path.c_str();
  p->plan.argv = p->argv.data();
  p->plan.envp = p->envp.data();
  p->plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  p->plan.new_process_group = command.new_process_group;
  p->plan.die_with_parent = command.die_with_parent;
  return p;
}

// --- /proc reading for the tree kill ---------------------------------------------------------

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  long threads = 0;
  unsigned long long start_time = 0;
};

// What the tree kill reads, opened beforehand: the listing of /proc (rewound for each pass) and
// one spare descriptor, given up for a moment to read a stat file when the table is full.
struct ProcAccess {
  std::mutex mutex;
  DIR* dir = nullptr;
  int spare = -1;

  // Under `mutex`.
  void prepare() {
    if (!dir) dir = ::opendir("/proc");
    if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // Opens "/proc/<pid>/stat"; the error number on failure.
  std::expected<UniqueFd, int> open_stat(pid_t pid) {
    char name[32];
    std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(pid));
    int base = dir ? ::dirfd(dir) : AT_FDCWD;
    char full[48];
    const char* path = name;
    if (!dir) {
      std::snprintf(full, sizeof full, "/proc/%s", name);
      path = full;
    }
    int fd = ::openat(base, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare >= 0) {
      ::close(spare);
      spare = -1;
      fd = ::openat(base, path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }

  void restore_spare() {
    if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
};

ProcAccess& proc_access() {
  static ProcAccess* const access = new ProcAccess();  // never destroyed: threads may use it late
  return *access;
}

// Parses "pid (comm) state ppid pgrp ... starttime ..."; comm may hold spaces and parentheses,
// so it is cut at the last ')'.
std::optional<ProcInfo> parse_stat(pid_t pid, std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 >= line.size()) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.state = line[close + 2];
  // Fields from the 4th on, separated by single blanks.
  std::size_t at = close + 4;
  for (int field = 4; field <= 22; ++field) {
    if (at >= line.size()) return std::nullopt;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    std::string value(line.substr(at, end - at));
    if (field == 4) info.ppid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    if (field == 5) info.pgid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    if (field == 20) info.threads = std::strtol(value.c_str(), nullptr, 10);
    if (field == 22) info.start_time = std::strtoull(value.c_str(), nullptr, 10);
    at = end + 1;
  }
  return info;
}

// The process's entry; the error number when it cannot be read (ENOENT: no such process).
std::expected<ProcInfo, int> read_proc(ProcAccess& access, pid_t pid) {
  auto fd = access.open_stat(pid);
  if (!fd) return std::unexpected(fd.error());
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd->get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  fd->reset();
  access.restore_spare();
  if (n < 0) return std::unexpected(e == ESRCH ? ENOENT : e);
  auto info = parse_stat(pid, std::string_view(buf, static_cast<std::size_t>(n)));
  if (!info) return std::unexpected(ENOENT);
  return *info;
}

// Every process there is; nothing when /proc cannot be listed.
std::optional<std::vector<ProcInfo>> read_all_procs(ProcAccess& access) {
  if (!access.dir) return std::nullopt;
  std::vector<ProcInfo> out;
  ::rewinddir(access.dir);
  while (dirent* e = ::readdir(access.dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = read_proc(access, static_cast<pid_t>(pid))) out.push_back(*info);
  }
  return out;
}

bool is_dead_state(char s) {
  return s == 'Z' || s == 'X' || s == 'x';
}

// True once the process is stopped, dead or gone (or replaced by another with the same pid).
bool settled(ProcAccess& access, const ProcInfo& p) {
  auto now = read_proc(access, p.pid);
  if (!now || now->start_time != p.start_time) return true;
  return now->state == 'T' || now->state == 't' || is_dead_state(now->state);
}

// A zombie leader whose other threads are still on their way out has not let go of its
// children (they go to a sibling thread first) nor of what it holds, a listening port say.
bool gone(ProcAccess& access, const ProcInfo& p) {
  auto now = read_proc(access, p.pid);
  return !now || now->start_time != p.start_time ||
         (is_dead_state(now->state) && now->threads <= 1);
}

// Waits (briefly, in small steps) until `done` holds for every process, or the bound runs out.
template <class Pred>
void wait_all(ProcAccess& access, const std::vector<ProcInfo>& procs, Pred done,
              std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& p : procs) {
    while (!done(access, p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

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

bool pid_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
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

std::expected<ExitStatus, std::string> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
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

boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_within(
    pid_t pid, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      co_return std::unexpected(os_error(errno));
    if (info.si_pid != 0) {
      auto status = wait_for(pid);
      if (!status) co_return std::unexpected(status.error());
      co_return std::optional<ExitStatus>(*status);
    }
    if (clock::now() >= deadline) break;
    timer.expires_after(
        std::min<clock::duration>(std::chrono::milliseconds(10), deadline - clock::now()));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Still running: whoever it is, it leaves no zombie behind when it ends.
  std::thread([pid] { (void)wait_for(pid); }).detach();
  co_return std::optional<ExitStatus>();
}

void kill_process_tree(pid_t pid, bool reaped) {
  if (pid <= 0) return;  // 0 and negatives would address whole process groups

  auto& access = proc_access();
  std::lock_guard lock(access.mutex);
  access.prepare();

  // The group with the pid's number is the process's own when it leads one (a group keeps its
  // number from being reused while it has members). Never our own group.
  bool group = pid != ::getpgrp();
  if (reaped && pid_exists(pid)) return;  // the pid is someone else's now: our group is gone

  std::map<pid_t, ProcInfo> tree;
  std::vector<ProcInfo> fresh;
  bool blind = false;  // /proc could not be read: only the signals that need no reading
  if (!reaped) {
    auto root = read_proc(access, pid);
    if (root) {
      tree[pid] = *root;
      fresh.push_back(*root);
    } else if (root.error() != ENOENT) {
      blind = true;
    }
  }

  // Stop the tree from the root down before killing anything: a stopped process cannot start
  // new children, and a killed parent would hand its children to another parent, out of sight.
  // A bound of passes keeps a pathological tree from holding us here for ever.
  for (int pass = 0; pass < 1000 && !blind; ++pass) {
    for (const auto& p : fresh) ::kill(p.pid, SIGSTOP);
    wait_all(access, fresh, settled, std::chrono::milliseconds(200));
    fresh.clear();
    // Take the closure of "parent is in the tree, or a member of the group" over one snapshot.
    auto all = read_all_procs(access);
    if (!all) {
      blind = true;
      break;
    }
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& p : *all) {
        if (tree.count(p.pid)) continue;
        if (!tree.count(p.ppid) && !(group && p.pgid == pid)) continue;
        tree[p.pid] = p;
        fresh.push_back(p);
        grew = true;
      }
    }
    if (fresh.empty()) break;
  }

  std::vector<ProcInfo> members;
  for (const auto& [p, info] : tree) {
    // Skip a pid that now names another process.
    auto now = read_proc(access, p);
    if (!now || now->start_time != info.start_time) continue;
    ::kill(p, SIGKILL);
    members.push_back(info);
  }
  if (blind) ::kill(pid, SIGKILL);
  // Members the scan did not see (all of them, when it could not read) are killed as a group.
  if (group) ::kill(-pid, SIGKILL);

  if (blind) {
    // Nothing to watch them by; a short bounded wait for the group to empty.
    for (int i = 0; i < 200 && group && ::kill(-pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  // A killed process is gone once it is a zombie: its parent (or whoever inherited it) reaps it.
  wait_all(access, members, gone, std::chrono::seconds(5));
  // Orphans handed to us (a child subreaper) have nobody else to reap them. The root is left to
  // whoever started it.
  for (const auto& m : members) {
    if (m.pid == pid) continue;
    auto now = read_proc(access, m.pid);
    if (now && now->start_time == m.start_time && now->ppid == ::getpid() &&
        is_dead_state(now->state))
      ::waitpid(m.pid, nullptr, WNOHANG);
  }
}

// --- The supervisor --------------------------------------------------------------------------
//
// The supervisor is forked from a process that has other threads, and does not exec: it makes
// only system calls, on memory of its own stack, until it ends.

namespace {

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

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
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
    if (r->kind == kExited) return decode_status(r->value);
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
