#pragma once
// The Ollama server beside the executable: started once at set-up, its output copied to the
// standard error stream, stopped with its whole process tree on Quit.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/launch.hpp"

namespace app_lib {

inline constexpr std::string_view kModelsDirName = "ollama-models";
inline constexpr std::string_view kSidecarHost = "127.0.0.1:11434";

// Receives one forwarded line, without its line feed.
using LineWriter = std::function<void(std::string_view line)>;

struct SidecarOptions {
  // The folder holding the program "ollama"; none: the executable's own folder, through the
  // process-launch facility.
  std::optional<std::filesystem::path> program_dir;
  // Where the output lines go; empty: straight to the standard error stream.
  LineWriter write_line;
};

// Starts "ollama serve" with its models in the data folder and a task that forwards its
// output. The error names the failed step: "resolve models dir: ...", "create models dir P:
// ...", "sidecar resolve: ...", "spawn ollama: ...".
std::expected<shell::Child, std::string> start_sidecar(const shell::AppHandle& app);
std::expected<shell::Child, std::string> start_sidecar(const shell::AppHandle& app,
                                                       SidecarOptions options);

// The line written for one event of the sidecar: "[ollama] <text>", "[ollama] error: <text>"
// or "[ollama] terminated: <status>".
std::string sidecar_event_line(const shell::CommandEvent& event);

// Copies the sidecar's events until its termination (or the channel's end).
boost::asio::awaitable<void> forward_sidecar_output(shell::EventReceiver events);
boost::asio::awaitable<void> forward_sidecar_output(shell::EventReceiver events,
                                                    LineWriter write_line);

// Kills the process and everything it started, then the child itself through its handle,
// and releases the handle. Returns once the tree is gone; failures are ignored (the process
// may have ended by itself).
void stop_sidecar(shell::Child child);

}  // namespace app_lib
