#pragma once
// The process-launch facility: starts a program shipped beside the executable (a sidecar) with
// pipes, and delivers its output line by line as events, read on threads of its own.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/spawn.hpp"
#include "runtime/unique_fd.hpp"

namespace shell {

// One line of output: its bytes as read, line end included (a last piece may have none).
struct StdoutLine {
  std::string bytes;
};
struct StderrLine {
  std::string bytes;
};
// Reading a pipe failed (that pipe is not read further), or waiting for the process failed.
struct ReadError {
  std::string message;
};
// The last event: how the process ended.
struct Terminated {
  std::optional<int> code;
  std::optional<int> signal;
  // e.g. "Terminated { code: Some(1), signal: None }"
  std::string debug_text() const;
};
using CommandEvent = std::variant<StdoutLine, StderrLine, ReadError, Terminated>;

namespace detail {
struct EventQueue;
struct ProcessState;
struct ProcessRegistry;
}  // namespace detail

// The events of one started process, in order. One consumer.
class EventReceiver {
 public:
  // The next event; nothing once the channel is closed (after the termination event).
  boost::asio::awaitable<std::optional<CommandEvent>> recv();
  // The same for native code that may block.
  std::optional<CommandEvent> recv_blocking();

  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

// The handle of a started process. Dropping it closes the child's standard input; once the
// process has ended, what it left behind is ended too.
class ProcessLaunch;

class Child {
 public:
  std::uint32_t pid() const;
  // Kills the process (SIGKILL); an error when it has ended and been waited for already.
  std::expected<void, std::string> kill() const;
  // Kills the process and everything it started (also what it left behind when it ended by
  // itself, daemons included); returns once they are gone.
  void kill_tree() const;

  Child(std::shared_ptr<detail::ProcessState> state, runtime::UniqueFd stdin_fd)
      : state_(std::move(state)), stdin_(std::move(stdin_fd)) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  // See above: what the process left behind goes once it has ended.
  ~Child();

 private:
  friend class ProcessLaunch;
  std::shared_ptr<detail::ProcessState> state_;
  runtime::UniqueFd stdin_;
};

class SidecarCommand {
 public:
  explicit SidecarCommand(std::string program);

  SidecarCommand& arg(std::string value);
  SidecarCommand& args(std::vector<std::string> values);
  // Sets (or replaces) a variable of the inherited environment.
  SidecarCommand& env(std::string name, std::string value);

  const runtime::Command& command() const { return command_; }

  // Starts the process in a process group of its own, with all three standard streams piped,
  // under a supervisor of its own (runtime::supervise). It and all it started are killed should
  // this process die; start it from a thread that lives as long as the process should (the
  // main thread). The termination event comes as soon as it has ended, after the output it
  // wrote itself, even while its own children hold the pipes.
  std::expected<std::pair<EventReceiver, Child>, std::string> spawn() const;

 private:
  runtime::Command command_;
};

// The folder of the running executable (from /proc/self/exe).
std::expected<std::filesystem::path, std::string> executable_dir();

// The facility as managed state (Builder::plugin_process_launch registers it).
class ProcessLaunch {
 public:
  ProcessLaunch();

  // A command for the program `name` in the executable's folder.
  std::expected<SidecarCommand, std::string> sidecar(std::string_view name) const;

  // Starts the command and keeps track of it until it has ended, so that stop_all reaches it.
  std::expected<std::pair<EventReceiver, Child>, std::string> spawn(
      const SidecarCommand& command) const;
  // Kills every tracked process that still runs, each with its whole tree; returns once they
  // are gone.
  void stop_all() const;

 private:
  std::shared_ptr<detail::ProcessRegistry> registry_;
};

// Cuts a pipe's data into lines: a line ends at the first line feed in the data held so far or,
// when that holds none, at its first carriage return. A line longer than the bound is cut
// into pieces of the bound's length, so that what is held never grows past it. Each byte is
// looked at once. Exposed for tests.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;

  explicit LineSplitter(std::size_t max_line = kMaxLine) : max_(max_line > 0 ? max_line : 1) {}

  // Adds data just read and returns the lines (and pieces of overlong lines) it completes.
  std::vector<std::string> push(std::string_view data);
  // At the pipe's end: the last piece without a line end, if any.
  std::optional<std::string> finish();
  // The bytes held for the line not yet complete.
  std::size_t held() const { return held_.size(); }

 private:
  std::size_t max_;
  std::string held_;  // never holds a line end
};

}  // namespace shell
