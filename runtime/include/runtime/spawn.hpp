#pragma once
// Starting programs with pipes. With supervise() (supervisor.hpp) this is the one place where
// the program creates processes (the GPU probe, the sidecar, the browser).
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"

namespace runtime {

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

// Starts the command. A program that cannot be found or executed is reported here, with the
// system's description, e.g. "No such file or directory (os error 2)". The child gets its
// three standard streams and no other descriptor of ours.
std::expected<ChildProcess, std::string> spawn(const Command& command);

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

}  // namespace runtime
