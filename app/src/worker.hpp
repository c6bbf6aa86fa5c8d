#pragma once
// The worker task: prepares the model, reports the machine's capability, then runs job steps
// for as long as the process lives.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend/backend_client.hpp"
#include "shell/app_handle.hpp"

namespace app_lib {

inline constexpr std::string_view OLLAMA_URL = "http://127.0.0.1:11434";
inline constexpr std::string_view DEFAULT_MODEL = "llama3.2:1b";

// Where the worker's requests go; the defaults are the build's settings.
struct WorkerEndpoints {
  std::string backend_url;
  std::string ollama_url{OLLAMA_URL};
  std::string model{DEFAULT_MODEL};
  static WorkerEndpoints defaults();
};

std::uint64_t min_exec_ms_for(std::string_view tier);

boost::asio::awaitable<void> run_worker(shell::AppHandle app);
boost::asio::awaitable<void> run_worker(shell::AppHandle app, WorkerEndpoints endpoints);

boost::asio::awaitable<void> refresh_me(const shell::AppHandle& app,
                                        const core::backend::BackendClient& client);

void log_pull_progress(std::string_view status, std::optional<std::uint64_t> completed,
                       std::optional<std::uint64_t> total);

}  // namespace app_lib
