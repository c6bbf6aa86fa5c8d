/*
 * Turns a wait status into an exit code or a signal, and waits for a child either by blocking on
 * waitpid or, inside an asio coroutine, by polling against a deadline. The coroutine never reaps
 * on its own: it looks without collecting, and when it sees an end it hands over to wait_for for
 * the status.
 */
#include "runtime/wait.hpp"

#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "runtime/os_error.hpp"

namespace runtime {

// At most one of code and signal is set: a normal exit sets code, death by signal sets signal, and
// a stopped status sets neither.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

std::expected<ExitStatus, std::string> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    // Blocks until that child ends. A signal that interrupts waitpid makes it try again, and any
    // other failure, ECHILD for a non-child say, comes back as the OS error text.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
  return ExitStatus::from_wait_status(status);
}

boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> wait_within(
    pid_t pid, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable, so wait_for can still collect its full status.
    // WNOHANG keeps this check from blocking the executor's thread.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      co_return std::unexpected(os_error(errno));
    if (info.si_pid != 0) {
      auto status = wait_for(pid);
      if (!status) co_return std::unexpected(status.error());
      co_return std::optional<ExitStatus>(*status);
    }
    if (clock::now() >= deadline) break;
    // Polls every 10 ms, or sooner when the deadline is nearer: with a 25 ms limit it sleeps 10,
    // 10 and then about 5 ms.
    timer.expires_after(
        std::min<clock::duration>(std::chrono::milliseconds(10), deadline - clock::now()));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Still running: whoever it is, it leaves no zombie behind when it ends.
  std::thread([pid] { (void)wait_for(pid); }).detach();
  // An empty optional means the child was still running at the deadline. From here the detached
  // thread above reaps it.
  co_return std::optional<ExitStatus>();
}

}  // namespace runtime
