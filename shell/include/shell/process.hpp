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

#include "runtime/process.hpp"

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

// The handle of a started process. Dropping it closes the child's standard input.
class Child {
 public:
  std::uint32_t pid() const;
  // Kills the process (SIGKILL); an error when it has ended and been waited for already.
  std::expected<void, std::string> kill() const;

  Child(std::shared_ptr<detail::ProcessState> state, runtime::UniqueFd stdin_fd)
      : state_(std::move(state)), stdin_(std::move(stdin_fd)) {}

 private:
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

  // Starts the process in a process group of its own, with all three standard streams piped.
  std::expected<std::pair<EventReceiver, Child>, std::string> spawn() const;

 private:
  runtime::Command command_;
};

// The folder of the running executable (from /proc/self/exe).
std::expected<std::filesystem::path, std::string> executable_dir();

// The facility as managed state (Builder::plugin_process_launch registers it).
class ProcessLaunch {
 public:
  // A command for the program `name` in the executable's folder.
  std::expected<SidecarCommand, std::string> sidecar(std::string_view name) const;
};

// Cuts a pipe's data into lines: a line ends at the first line feed in the data held so far or,
// when that holds none, at its first carriage return. Exposed for tests.
class LineSplitter {
 public:
  // Adds data just read and returns the lines it completes.
  std::vector<std::string> push(std::string_view data);
  // At the pipe's end: the last piece without a line end, if any.
  std::optional<std::string> finish();

 private:
  std::string held_;
};

}  // namespace shell
