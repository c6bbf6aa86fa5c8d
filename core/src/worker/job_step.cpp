/*
 * Runs one worker cycle: it fetches an offer from the backend and, when none comes, only sends a
 * heartbeat. Otherwise it checks the input's SHA-256 digest, runs the engine on it, sends a
 * heartbeat and submits the hashed output with its run time. Each failing step returns its error
 * at once, so later steps, the submit included, are skipped and an input whose digest differs is
 * never run.
 */
#include <algorithm>
#include <utility>

#include "core/base/digest.hpp"
#include "core/worker/job_step.hpp"

namespace core::worker {

// Truncates toward zero, e.g. 1,999,999 ns gives 1 ms; a zero or negative span gives 0 instead of
// wrapping to a huge value in the unsigned cast.
std::uint64_t whole_millis(std::chrono::nanoseconds span) {
  if (span.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

boost::asio::awaitable<Result<JobOutcome>> run_one_job(const backend::JobBackend& backend,
                                                       const engine::InferenceEngine& engine,
                                                       std::uint64_t min_exec_ms,
                                                       MonotonicClock clock) {
  auto offered = co_await backend.fetch_work();
  if (!offered) co_return std::unexpected(std::move(offered.error()));

  // A successful fetch with no item means idle: only a heartbeat goes out, and its failure is
  // still returned as an error.
  if (!offered->has_value()) {
    auto beat = co_await backend.heartbeat();
    if (!beat) co_return std::unexpected(std::move(beat.error()));
    co_return JobOutcome{Idle{}};
  }

  const backend::WorkItem job = std::move(**offered);
  // Byte-exact comparison: an upper-case digest never matches.
  if (sha256_hex(job.input) != job.inputHash) {
    co_return std::unexpected(CoreError::input_hash_mismatch());
  }

  const auto started = clock();
  auto output = co_await engine.generate(job.model, job.input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The span covers only the engine call, not hashing or backend traffic.
  const auto elapsed = whole_millis(clock() - started);

  backend::ResultBody body;
  // Hashed before the next line moves the text out of *output.
  body.outputHash = sha256_hex(*output);
  body.output = std::move(*output);
  // The reported time is floored at min_exec_ms, e.g. a 3 ms run with min_exec_ms 50 reports 50.
  body.execMs = std::max(elapsed, min_exec_ms);

  auto beat = co_await backend.heartbeat();
  if (!beat) co_return std::unexpected(std::move(beat.error()));

  auto submitted = co_await backend.submit_result(job.taskId, body);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  co_return JobOutcome{Completed{std::move(body)}};
}

}  // namespace core::worker
