#include "runtime/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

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

namespace {

// The system's description of an errno value, in the same shape everywhere.
std::string os_error(int e) {
  char buf[256];
  const char* text = ::strerror_r(e, buf, sizeof buf);  // GNU variant: may return a static text
  return std::string(text) + " (os error " + std::to_string(e) + ")";
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Sets up one standard stream of the child. `child_end` must stay open until the spawn.
int setup_stdio(SpawnActions& sa, Command::Stdio mode, int target, bool child_reads,
                UniqueFd& child_end, UniqueFd& parent_end) {
  switch (mode) {
    case Command::Stdio::Inherit:
      return 0;
    case Command::Stdio::Null:
      return posix_spawn_file_actions_addopen(&sa.fa, target, "/dev/null",
                                              child_reads ? O_RDONLY : O_WRONLY, 0);
    case Command::Stdio::Pipe: {
      auto p = make_pipe();
      if (!p) return p.error();
      if (child_reads) {
        child_end = std::move(p->read);
        parent_end = std::move(p->write);
      } else {
        child_end = std::move(p->write);
        parent_end = std::move(p->read);
      }
      // dup2 clears close-on-exec on the target only.
      return posix_spawn_file_actions_adddup2(&sa.fa, child_end.get(), target);
    }
  }
  return EINVAL;
}

// --- /proc reading for the tree kill ---------------------------------------------------------

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start_time = 0;
};

std::optional<ProcInfo> read_proc(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so cut at the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcInfo info;
  info.pid = pid;
  rest >> info.state >> info.ppid;
  // Fields 5 to 21, then the start time (field 22) that tells a reused pid apart.
  std::string skip;
  for (int i = 5; i <= 21; ++i) rest >> skip;
  rest >> info.start_time;
  if (!rest) return std::nullopt;
  return info;
}

std::vector<ProcInfo> read_all_procs() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = read_proc(static_cast<pid_t>(pid))) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

bool is_dead_state(char s) {
  return s == 'Z' || s == 'X' || s == 'x';
}

// True once the process is stopped, dead or gone (or replaced by another with the same pid).
bool settled(const ProcInfo& p) {
  auto now = read_proc(p.pid);
  if (!now || now->start_time != p.start_time) return true;
  return now->state == 'T' || now->state == 't' || is_dead_state(now->state);
}

bool gone(const ProcInfo& p) {
  auto now = read_proc(p.pid);
  return !now || now->start_time != p.start_time || is_dead_state(now->state);
}

// Waits (briefly, in small steps) until `done` holds for every process, or the bound runs out.
template <class Pred>
void wait_all(const std::vector<ProcInfo>& procs, Pred done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& p : procs) {
    while (!done(p) && std::chrono::steady_clock::now() < deadline)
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

}  // namespace

std::expected<ChildProcess, std::string> spawn(const Command& command) {
  auto program = resolve_program(command);
  if (!program) return std::unexpected(os_error(program.error()));

  SpawnActions sa;
  ChildProcess child;
  UniqueFd child_in, child_out, child_err;
  if (int e = setup_stdio(sa, command.stdin_mode, STDIN_FILENO, true, child_in, child.stdin_fd))
    return std::unexpected(os_error(e));
  if (int e =
          setup_stdio(sa, command.stdout_mode, STDOUT_FILENO, false, child_out, child.stdout_fd))
    return std::unexpected(os_error(e));
  if (int e =
          setup_stdio(sa, command.stderr_mode, STDERR_FILENO, false, child_err, child.stderr_fd))
    return std::unexpected(os_error(e));
  if (command.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(&sa.fa, command.cwd->c_str()))
      return std::unexpected(os_error(e));
  }

  // The child starts with no blocked signals and default dispositions, whatever this
  // process has set up for itself (an ignored SIGPIPE, say).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> argv_s;
  argv_s.reserve(command.args.size() + 1);
  argv_s.push_back(command.program);
  for (const auto& a : command.args) argv_s.push_back(a);
  std::vector<std::string> env_s = build_env(command);
  auto argv = c_array(argv_s);
  auto envp = c_array(env_s);

  pid_t pid = -1;
  int e = ::posix_spawn(&pid, program->c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
  if (e != 0) return std::unexpected(os_error(e));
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

void kill_process_tree(pid_t pid) {
  if (pid <= 0) return;  // 0 and negatives would address whole process groups

  // Stop the tree from the root down before killing anything: a stopped process cannot start
  // new children, and a killed parent would hand its children to another parent, out of sight.
  std::map<pid_t, ProcInfo> tree;
  auto root = read_proc(pid);
  if (!root) return;
  tree[pid] = *root;
  std::vector<ProcInfo> fresh{*root};
  // A bound of passes keeps a pathological tree from holding us here for ever.
  for (int pass = 0; pass < 1000 && !fresh.empty(); ++pass) {
    for (const auto& p : fresh) ::kill(p.pid, SIGSTOP);
    wait_all(fresh, settled, std::chrono::milliseconds(200));
    fresh.clear();
    // Take the closure of "parent is in the tree" over one snapshot.
    auto all = read_all_procs();
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& p : all) {
        if (tree.count(p.pid) || !tree.count(p.ppid)) continue;
        tree[p.pid] = p;
        fresh.push_back(p);
        grew = true;
      }
    }
  }

  std::vector<ProcInfo> members;
  for (const auto& [p, info] : tree) {
    // Skip a pid that now names another process.
    auto now = read_proc(p);
    if (!now || now->start_time != info.start_time) continue;
    ::kill(p, SIGKILL);
    members.push_back(info);
  }
  // A killed process is gone once it is a zombie: its parent (or whoever inherited it) reaps it.
  wait_all(members, gone, std::chrono::seconds(5));
}

}  // namespace runtime
