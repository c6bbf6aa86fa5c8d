#pragma once
// Starting programs with pipes, and stopping a whole process tree. This is the one place
// where the program creates processes (the GPU probe, the sidecar, the browser, the tree kill).
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

// An owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct Command {
  enum class Stdio { Pipe, Null, Inherit };
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  // Set (or replace) these variables in the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  bool new_process_group = false;  // the child leads a process group of its own
  // The kernel kills the child (SIGKILL) when the thread that started it ends, the process's
  // death included, however it dies. Start such a child from a thread that lives as long as
  // the child should (the main thread, say).
  bool die_with_parent = false;
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
};

struct ChildProcess {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // write end, when piped
  UniqueFd stdout_fd;  // read end, when piped
  UniqueFd stderr_fd;  // read end, when piped
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// Starts the command. A program that cannot be found or executed is reported here, with the
// system's description, e.g. "No such file or directory (os error 2)". The child gets its
// three standard streams and no other descriptor of ours.
std::expected<ChildProcess, std::string> spawn(const Command& command);

// Waits for the child (EINTR is retried).
std::expected<ExitStatus, std::string> wait_for(pid_t pid);

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the command with empty standard input, captures both outputs in full and waits for the
// end. When `limit` runs out first, the process tree is killed and the result is an error. The
// child dies with this process.
std::expected<Captured, std::string> run_and_capture(
    Command command, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Waits at most `limit` for the child to end, without holding up the executor's threads: its
// status when it ended in time (it is reaped then), nothing when it still runs (it is reaped
// later by a thread of its own, whenever it ends).
boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_within(
    pid_t pid, std::chrono::milliseconds limit);

// Kills the process and every descendant it started (SIGKILL), and returns once they are gone.
// Descendants are found below it by parent and, when it leads a process group, as members of
// that group, which also finds those whose parent has ended. With `reaped` the process itself
// has been waited for already and only its group is left; the group is then killed only while
// no other process has taken the pid. A pid that no longer exists is not an error. Works when
// the descriptor table is full: what it reads is opened beforehand (at the first spawn).
void kill_process_tree(pid_t pid, bool reaped = false);

// A child run under a supervisor of its own: a small process between this one and the child
// that is the reaper of the child's whole tree (what its descendants leave behind when their
// parents end, daemons that call setsid and fork again included), so that the tree stays within
// reach after the child or any of its descendants ended, while this process adopts nothing.
// The supervisor kills everything it holds when asked, once the child has ended after the
// handle was released, and when the thread that started it ends (the process's death
// included, however it dies). Start it from a thread that lives as long as the child should
// (the main thread, say). Destroying the handle kills everything and waits for the supervisor.
//
// wait() and finish() belong to one thread; kill(), kill_tree() and release() may be called
// from any thread, also while that thread waits.
class SupervisedChild {
 public:
  SupervisedChild(SupervisedChild&&) = delete;
  ~SupervisedChild();

  pid_t pid() const { return pid_; }
  pid_t supervisor_pid() const { return supervisor_; }

  // Blocks until the child has ended and tells how; an error when the supervisor ended first.
  std::expected<ExitStatus, std::string> wait();
  // Blocks until the supervisor has ended (after release() and the child's end, or with the
  // starting thread) and reaps it.
  void finish();

  // SIGKILL to the child alone; an error once it has ended (the supervisor has reaped it).
  std::expected<void, std::string> kill();
  // Kills the child and everything the supervisor holds; returns once all of it is gone.
  void kill_tree();
  // Lets the supervisor go: once the child has ended (at once when it has), the supervisor
  // kills what is left and ends.
  void release();

  UniqueFd stdin_fd;   // write end, when piped
  UniqueFd stdout_fd;  // read end, when piped
  UniqueFd stderr_fd;  // read end, when piped

  // Use supervise().
  SupervisedChild(pid_t pid, pid_t supervisor, UniqueFd control, UniqueFd status);

 private:
  // One command to the supervisor and its one-byte answer; nothing once it has gone.
  std::optional<char> ask(char command);

  pid_t pid_;
  pid_t supervisor_;
  std::mutex mutex_;  // the control channel
  UniqueFd control_;
  UniqueFd status_;  // read by wait() and finish()
  bool reaped_ = false;
};

// Starts the command under a supervisor (see SupervisedChild). Errors as for spawn(). The
// command's `die_with_parent` is implied.
std::expected<std::unique_ptr<SupervisedChild>, std::string> supervise(const Command& command);

}  // namespace runtime
