#pragma once
// One exchange of the job protocol: fetch, verify, generate, heartbeat, submit.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <variant>

#include "core/backend/job_backend.hpp"
#include "core/base/error.hpp"
#include "core/engine/inference_engine.hpp"
#include "core/records/backend_records.hpp"

namespace core::worker {

struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Completed {
  backend::ResultBody result;
  bool operator==(const Completed&) const = default;
};
// Idle: no job offered and the heartbeat went through. Completed: the submitted result.
using JobOutcome = std::variant<Idle, Completed>;

// Reads a monotonic clock; the step measures generate() with it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Truncates a span to whole milliseconds (never rounds up).
std::uint64_t whole_millis(std::chrono::nanoseconds span);

// Runs exactly one step. Nothing is retried, nothing sleeps, and no call follows a failure;
// every error is returned as the operation produced it.
boost::asio::awaitable<Result<JobOutcome>> run_one_job(
    const backend::JobBackend& backend, const engine::InferenceEngine& engine,
    std::uint64_t min_exec_ms, MonotonicClock clock = &std::chrono::steady_clock::now);

}  // namespace core::worker
