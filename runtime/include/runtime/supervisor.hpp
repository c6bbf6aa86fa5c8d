#pragma once
// Starting a program under a supervisor of its own, which holds the program's whole tree.
#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/spawn.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"

namespace runtime {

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
