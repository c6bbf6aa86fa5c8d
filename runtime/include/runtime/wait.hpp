#pragma once
// Waiting for a started child to end: blocking, or within a bound from a coroutine.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace runtime {

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // From the status that waitpid() reports.
  static ExitStatus from_wait_status(int status);
};

// Waits for the child (EINTR is retried).
std::expected<ExitStatus, std::string> wait_for(pid_t pid);

// Waits at most `limit` for the child to end, without holding up the executor's threads: its
// status when it ended in time (it is reaped then), nothing when it still runs (it is reaped
// later by a thread of its own, whenever it ends).
boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_within(
    pid_t pid, std::chrono::milliseconds limit);

}  // namespace runtime
