#include "sidecar.hpp"

#include <fmt/core.h>
#include <sys/types.h>

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/text.hpp"
#include "logging.hpp"

namespace app_lib {

namespace {

LineWriter or_stderr(LineWriter writer) {
  if (writer) return writer;
  return [](std::string_view line) { write_stderr_line(line); };
}

std::expected<shell::SidecarCommand, std::string> sidecar_command(
    const shell::AppHandle& app, const std::optional<std::filesystem::path>& program_dir) {
  if (program_dir) return shell::SidecarCommand((*program_dir / "ollama").string());
  const auto* launch = app.try_state<shell::ProcessLaunch>();
  if (!launch) return std::unexpected(std::string("the process-launch facility is not registered"));
  return launch->sidecar("ollama");
}

}  // namespace

std::expected<shell::Child, std::string> start_sidecar(const shell::AppHandle& app) {
  return start_sidecar(app, SidecarOptions{});
}

std::expected<shell::Child, std::string> start_sidecar(const shell::AppHandle& app,
                                                       SidecarOptions options) {
  auto models_dir = app.resolve_app_data(kModelsDirName);
  if (!models_dir)
    return std::unexpected(fmt::format("resolve models dir: {}", models_dir.error()));

  const std::string models_text = core::text::lossy_utf8(models_dir->native());
  std::error_code error;
  std::filesystem::create_directories(*models_dir, error);
  if (error)
    return std::unexpected(fmt::format("create models dir {}: {}", models_text, error.message()));

  auto command = sidecar_command(app, options.program_dir);
  if (!command) return std::unexpected(fmt::format("sidecar resolve: {}", command.error()));
  command->arg("serve");
  // The folder's own bytes: a text with replacement characters would name another folder.
  command->env("OLLAMA_MODELS", models_dir->native());
  command->env("OLLAMA_HOST", std::string(kSidecarHost));

  auto started = command->spawn();
  if (!started) return std::unexpected(fmt::format("spawn ollama: {}", started.error()));
  auto [events, child] = std::move(*started);
  app.spawn(forward_sidecar_output(std::move(events), std::move(options.write_line)));
  return std::move(child);
}

std::string sidecar_event_line(const shell::CommandEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, shell::StdoutLine> ||
                      std::is_same_v<E, shell::StderrLine>) {
          // One event is one line: what could forge another line or steer the terminal (a
          // carriage return in mid-line, an escape sequence) is escaped, tabs stay; the line
          // end is trimmed away first.
          const std::string text = core::text::lossy_utf8(e.bytes);
          return fmt::format("[ollama] {}", core::text::escape_control_but_tab(
                                                core::text::trim_end_white_space(text)));
        } else if constexpr (std::is_same_v<E, shell::ReadError>) {
          return fmt::format("[ollama] error: {}", e.message);
        } else {
          return fmt::format("[ollama] terminated: {}", e.debug_text());
        }
      },
      event);
}

boost::asio::awaitable<void> forward_sidecar_output(shell::EventReceiver events) {
  return forward_sidecar_output(std::move(events), LineWriter{});
}

boost::asio::awaitable<void> forward_sidecar_output(shell::EventReceiver events,
                                                    LineWriter write_line) {
  const LineWriter write = or_stderr(std::move(write_line));
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    write(sidecar_event_line(*event));
    if (std::holds_alternative<shell::Terminated>(*event)) co_return;
  }
}

void stop_sidecar(shell::Child child) {
  // Stands in for "taskkill /PID n /T /F": the process and all it started, forcibly; also what
  // it left behind should it have ended by itself.
  child.kill_tree();
  // Fails when the process has ended and been reaped already; nothing to do then.
  (void)child.kill();
  // Dropping the handle closes the child's standard input.
}

}  // namespace app_lib
