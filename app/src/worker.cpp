/*
 * Runs the worker task. It probes the GPU once and derives the minimum execution time from the
 * tier, and it ends at once unless a session token is present when it starts. A start-up block
 * builds a backend client with that token to make sure the model is there, report the capability
 * and send one heartbeat; each failure is logged and the task goes on. A loop then runs for good.
 * Each pass re-reads AppState's pause flag and token, builds a fresh backend client, runs one job
 * step and waits a fixed time chosen by the outcome. A completed or idle step also refreshes the
 * cached account record.
 */
#include "worker.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "app_state.hpp"
#include "core/base/text.hpp"
#include "core/engine/gpu_probe.hpp"
#include "core/engine/ollama_client.hpp"
#include "core/http/client.hpp"
#include "core/settings/build_settings.hpp"
#include "core/worker/job_step.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

namespace app_lib {

using namespace std::chrono_literals;

namespace {

// Waits at the end of a pass; fixed, never growing.
constexpr auto kPausedWait = 2s;
constexpr auto kNoSessionWait = 2s;
constexpr auto kCompletedWait = 500ms;
constexpr auto kIdleWait = 3s;
constexpr auto kRejectedWait = 500ms;
// A failed step other than a rejection waits the longest, so a failing backend or model server is
// retried every five seconds.
constexpr auto kErrorWait = 5s;

// Texts from the backend and the model server, made safe for one log line: a peer's line feed
// or terminal escape must not forge a line of its own.
std::string outside(std::string_view text) {
  return core::text::escape_control(text);
}
std::string outside(const core::CoreError& error) {
  return outside(error.to_string());
}

// Copies the token out, and the lock goes with this coroutine's frame, so the job step runs
// without holding it.
boost::asio::awaitable<std::optional<std::string>> copy_token(AppState& state) {
  auto token = co_await state.session_token.lock();
  co_return *token;
}

}  // namespace

WorkerEndpoints WorkerEndpoints::defaults() {
  WorkerEndpoints e;
  e.backend_url = std::string(core::settings::kBackendUrl);
  return e;
}

std::uint64_t min_exec_ms_for(std::string_view tier) {
  // Only the exact tier "gpu" gets 20; "cpu", an empty tier or any other text gets 300.
  return tier == "gpu" ? 20 : 300;
}

void log_pull_progress(std::string_view status, std::optional<std::uint64_t> completed,
                       std::optional<std::uint64_t> total) {
  // Counts are shown only when both are known: completed 5 and total 10 log "[pull] <status>
  // 5/10"; with either one missing, only the status is logged.
  if (completed && total) {
    app_logger()->info("[pull] {} {}/{}", outside(status), *completed, *total);
  } else {
    app_logger()->info("[pull] {}", outside(status));
  }
}

boost::asio::awaitable<void> refresh_me(const shell::AppHandle& app,
                                        const core::backend::BackendClient& client) {
  auto me = co_await client.get_me();
  // A failed refresh is logged at debug level and leaves the cached record as it was.
  if (!me) {
    app_logger()->debug("[worker] get_me refresh failed: {}", outside(me.error()));
    co_return;
  }
  auto& state = app.state<AppState>();
  auto cached = co_await state.cached_me.lock();
  *cached = std::move(*me);
}

boost::asio::awaitable<void> run_worker(shell::AppHandle app) {
  return run_worker(std::move(app), WorkerEndpoints::defaults());
}

boost::asio::awaitable<void> run_worker(shell::AppHandle app, WorkerEndpoints endpoints) {
  auto log = app_logger();

  // Blocks this runtime thread while nvidia-smi runs; bounded inside the probe.
  const core::engine::ComputeCapability capability =
      core::engine::capability_from_gpu(core::engine::detect_gpu());
  const std::uint64_t min_exec_ms = min_exec_ms_for(capability.tier);
  log->info("[worker] capability: tier={} vramGb={} minExecMs={}", capability.tier,
            capability.vram_gb, min_exec_ms);

  auto& state = app.state<AppState>();
  std::string token;
  {
    // The lock is held only inside this block, released before any network request.
    auto slot = co_await state.session_token.lock();
    if (!slot->has_value()) {
      log->warn("[worker] start requested with no session; aborting");
      co_return;
    }
    token = **slot;
  }

  {
    // The start-up client owns the token and is destroyed at the end of this block; the loop
    // builds its own clients.
    const core::backend::BackendClient start(endpoints.backend_url, std::move(token));
    auto prepared = co_await core::engine::ensure_model(core::http::Client(), endpoints.ollama_url,
                                                        endpoints.model, &log_pull_progress);
    // The task goes on without the model; job steps will then fail against the model server and
    // take the error wait.
    if (!prepared) log->error("[worker] ensure_model failed: {}", outside(prepared.error()));

    auto reported = co_await start.set_capability(capability);
    if (!reported) log->error("[worker] set_capability failed: {}", outside(reported.error()));

    auto beat = co_await start.heartbeat();
    if (!beat) log->error("[worker] initial heartbeat failed: {}", outside(beat.error()));
  }

  const core::engine::OllamaClient ollama(endpoints.ollama_url);
  for (;;) {
    // AppState is looked up again on every pass.
    auto& pass_state = app.state<AppState>();
    // Pause is checked before the session, so a paused worker with no token waits the paused
    // interval.
    if (pass_state.paused.load(std::memory_order_relaxed)) {
      co_await runtime::sleep(kPausedWait);
      continue;
    }
    // A token cleared after start is no reason to stop: the pass waits and looks again.
    std::optional<std::string> pass_token = co_await copy_token(pass_state);
    if (!pass_token) {
      co_await runtime::sleep(kNoSessionWait);
      continue;
    }

    // A new client, and with it new connections, on every pass.
    const core::backend::BackendClient client(endpoints.backend_url, std::move(*pass_token));
    auto outcome = co_await core::worker::run_one_job(client, ollama, min_exec_ms);
    if (outcome) {
      if (const auto* done = std::get_if<core::worker::Completed>(&*outcome)) {
        log->info("[worker] completed job (tier={}) execMs={}", capability.tier,
                  done->result.execMs);
        // A completed job waits only briefly before the next step; any other successful outcome
        // waits the idle interval.
        co_await refresh_me(app, client);
        co_await runtime::sleep(kCompletedWait);
      } else {
        co_await refresh_me(app, client);
        co_await runtime::sleep(kIdleWait);
      }
    } else if (outcome.error().kind() == core::CoreError::Kind::Rejected) {
      log->warn("[worker] job rejected: {}", outside(outcome.error().text()));
      co_await runtime::sleep(kRejectedWait);
    } else {
      log->error("[worker] error: {}", outside(outcome.error()));
      co_await runtime::sleep(kErrorWait);
    }
  }
}

}  // namespace app_lib
