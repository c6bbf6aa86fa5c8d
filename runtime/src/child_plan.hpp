#pragma once
// What spawn() and supervise() share: a command made ready before the fork (the program found,
// the environment built, the pipes made) and the child's own part after it.
#include <sys/types.h>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "runtime/spawn.hpp"
#include "runtime/unique_fd.hpp"

namespace runtime::detail {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A descriptor numbered 3 or above: a pipe end that landed on a standard stream's number (one
// that this process had closed) would be overwritten while the child's streams are set up.
std::expected<UniqueFd, int> above_std(int fd);

// Both ends close-on-exec and numbered 3 or above; the error number on failure.
std::expected<Pipe, int> make_pipe();

// One standard stream of the child, as the child will set it up.
struct StdioPlan {
  Command::Stdio mode = Command::Stdio::Inherit;
  UniqueFd child_end;  // the pipe end the child keeps, when piped
};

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

// Sets the child's streams, folder and signals up as planned and execs the program; on failure
// the error number goes to the plan's report descriptor and the child ends with 127.
[[noreturn]] void run_child(const ChildPlan& plan);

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
                                                            UniqueFd& out, UniqueFd& err);

}  // namespace runtime::detail
