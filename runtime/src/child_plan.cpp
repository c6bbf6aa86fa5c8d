/*
 * Turns a command into everything a forked child needs, then runs that child's side. prepare_child
 * resolves the program, builds the environment and argument arrays, and creates the pipes, filling
 * a ChildPlan whose pointers all lead into the returned Prepared. That plan stays valid only while
 * the Prepared lives and its vectors are left unchanged. After the fork, run_child works from the
 * plan alone: it resets signals, wires the standard streams, changes folder and execs. On failure
 * it writes errno to the report descriptor.
 */
#include "child_plan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

extern char** environ;

namespace runtime::detail {

std::expected<UniqueFd, int> above_std(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  // The original descriptor is still owned by `owned`, so it is closed on both the success and the
  // failure path; a pipe end that landed on fd 1, for example, moves to 3 or above and fd 1 is
  // freed again.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read = above_std(fds[0]);
  auto write = above_std(fds[1]);
  // Both ends are wrapped before either result is checked, so whichever end succeeded is closed
  // when the other fails.
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

namespace {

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
  // Using <= lets a trailing colon yield one more empty entry: for "/bin:" the pass with start 5
  // (the size) takes "." and then start 6 ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current folder
    std::string candidate = dir + "/" + c.program;
    struct stat st {};
    // Directories and other non-regular files are skipped outright, unlike a regular file that
    // merely lacks execute permission.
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
  // Inherited variables keep their order; an overridden name takes its last command value at its
  // first inherited position, and later inherited duplicates of it are dropped. With PATH=a and
  // HOME=h inherited and env {PATH=b, X=1, X=2}, the result is PATH=b, HOME=h, X=2.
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

// The pointers point into `items`, so the strings must not be resized or reallocated while the
// array is in use; the trailing null is what execve expects.
std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::expected<StdioPlan, int> plan_stdio(Command::Stdio mode, bool child_reads,
                                         UniqueFd& parent_end) {
  StdioPlan plan;
  plan.mode = mode;
  // For non-pipe modes `parent_end` is left untouched.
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

[[noreturn]] void child_fail(int report_fd, int error) {
  // The raw int is what the parent reads back; a full sizeof(int) read means the exec did not
  // happen.
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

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
    // All three entries must be set; prepare_child points each at its own StdioPlan.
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

std::expected<std::unique_ptr<Prepared>, int> prepare_child(const Command& command, UniqueFd& in,
                                                            UniqueFd& out, UniqueFd& err) {
  auto program = resolve_program(command);
  if (!program) return std::unexpected(program.error());
  // Held on the heap so that the plan's pointers into this object stay valid when the unique_ptr
  // is moved out.
  auto p = std::make_unique<Prepared>();
  p->path = std::move(*program);
  // Index i is also the stream number, so only stdin (0) gets the read end in the child.
  const std::array<std::pair<Command::Stdio, UniqueFd*>, 3> streams{
      {{command.stdin_mode, &in}, {command.stdout_mode, &out}, {command.stderr_mode, &err}}};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto planned = plan_stdio(streams[i].first, i == STDIN_FILENO, *streams[i].second);
    if (!planned) return std::unexpected(planned.error());
    p->stdio[i] = std::move(*planned);
    p->plan.stdio[i] = &p->stdio[i];
  }
  p->argv_s.reserve(command.args.size() + 1);
  // argv[0] is the program name as given, not the resolved path.
  p->argv_s.push_back(command.program);
  for (const auto& a : command.args) p->argv_s.push_back(a);
  p->env_s = build_env(command);
  // Built only after both string vectors are complete, since later pushes could move their
  // contents.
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

}  // namespace runtime::detail
