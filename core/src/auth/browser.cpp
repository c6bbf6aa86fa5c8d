// Opening the sign-in page with the desktop's URL handler. The handler runs detached (a double
// fork), so neither the browser's life nor its exit status ties up the sign-in; an intermediate
// process watches it briefly to tell a failed launch apart from a running browser.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/auth.hpp"

namespace core::auth {

namespace {

// What the watching process reports.
struct LaunchReport {
  int kind;  // 0 launched, 1 exec failed (errno), 2 exited (status), 3 killed (signal), 4 fork
             // failed
  int value;
};

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

void write_report(int fd, LaunchReport report) {
  const char* p = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Runs in the intermediate child: only async-signal-safe calls from here on.
[[noreturn]] void launch_and_watch(const char* path, char* const argv[], int report_fd,
                                   long wait_ms) {
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    write_report(report_fd, {4, errno});
    ::_exit(0);
  }
  const pid_t handler = ::fork();
  if (handler < 0) {
    write_report(report_fd, {4, errno});
    ::_exit(0);
  }
  if (handler == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Nothing of ours (the listener above all) may live on in the browser.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(path, argv);
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(handler, nullptr, 0);
    write_report(report_fd, {1, exec_errno});
    ::_exit(0);
  }
  for (long waited = 0; waited <= wait_ms; waited += 10) {
    int status = 0;
    if (::waitpid(handler, &status, WNOHANG) == handler) {
      if (WIFEXITED(status)) {
        write_report(report_fd, WEXITSTATUS(status) == 0 ? LaunchReport{0, 0}
                                                         : LaunchReport{2, WEXITSTATUS(status)});
      } else {
        write_report(report_fd, {3, WTERMSIG(status)});
      }
      ::_exit(0);
    }
    const timespec step{0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  // Still running: a browser that stays in the foreground. It is left to init.
  write_report(report_fd, {0, 0});
  ::_exit(0);
}

asio::awaitable<std::expected<void, std::string>> open_with(std::string program,
                                                            std::chrono::milliseconds wait,
                                                            std::string url) {
  const auto path = find_program(program);
  if (!path) co_return std::unexpected(fmt::format("{}: not found", program));
  std::vector<std::string> args{program, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    co_return std::unexpected(fmt::format("{}: {}", program, std::strerror(errno)));
  }
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    co_return std::unexpected(fmt::format("{}: {}", program, std::strerror(err)));
  }
  if (watcher == 0) {
    ::close(report[0]);
    launch_and_watch(path->c_str(), argv.data(), report[1], static_cast<long>(wait.count()));
  }
  ::close(report[1]);

  // The report comes within the bound; it is read without holding up the runtime.
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, report[0]);
  LaunchReport got{};
  auto [ec, n] = co_await asio::async_read(reader, asio::buffer(&got, sizeof got),
                                           asio::as_tuple(asio::use_awaitable));
  reader.close();
  while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (ec || n != sizeof got)
    co_return std::unexpected(fmt::format("{}: launch not confirmed", program));
  switch (got.kind) {
    case 0:
      co_return std::expected<void, std::string>{};
    case 1:
    case 4:
      co_return std::unexpected(fmt::format("{}: {}", program, std::strerror(got.value)));
    case 2:
      co_return std::unexpected(fmt::format("{} exited with status {}", program, got.value));
    default:
      co_return std::unexpected(fmt::format("{} was killed by signal {}", program, got.value));
  }
}

}  // namespace

BrowserOpener xdg_open_browser(std::string program, std::chrono::milliseconds launch_wait) {
  return [program = std::move(program), launch_wait](std::string url) {
    return open_with(program, launch_wait, std::move(url));
  };
}

}  // namespace core::auth
