/*
 * Starts a sidecar program with piped standard streams and turns its output into a stream of
 * events. One reader thread per output pipe splits the bytes into lines and delivers them to a
 * shared EventQueue. A detached waiter thread joins both readers, reaps the process, and delivers
 * the final Terminated or ReadError with the close flag. EventReceiver takes events from the queue
 * either as an awaitable or by blocking, while Child keeps the pid and stdin.
 */
#include "shell/process.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/waiter.hpp"

namespace shell {

namespace detail {

// Unbounded, so the reader threads never wait for the consumer.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CommandEvent> events;
  bool closed = false;
  std::function<void(std::optional<CommandEvent>)> waiter;  // a suspended recv()

  std::optional<CommandEvent> pop_locked() {
    if (events.empty()) return std::nullopt;
    CommandEvent event = std::move(events.front());
    events.pop_front();
    return event;
  }

  // Appends the event, wakes blocking receivers, and then hands the oldest event to a parked
  // awaiting receiver, if there is one. Once the queue is closed and empty, that receiver gets
  // nullopt, which marks the end. The waiter is called after unlocking, so it never runs under the
  // queue's mutex.
  void deliver(std::optional<CommandEvent> event, bool close) {
    std::unique_lock lock(mutex);
    if (event) events.push_back(std::move(*event));
    if (close) closed = true;
    changed.notify_all();
    if (!waiter || (events.empty() && !closed)) return;
    auto resume = std::move(waiter);
    waiter = nullptr;
    auto next = pop_locked();
    lock.unlock();
    resume(std::move(next));
  }
};

struct ProcessState {
  pid_t pid = -1;
  std::mutex mutex;
  bool reaped = false;  // after this the pid may belong to someone else
};

}  // namespace detail

namespace {

// For example, ENOENT is printed as its strerror text followed by "(os error 2)".
std::string os_error(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Reads until end of file, so the loop ends only when every writer of the pipe has closed it,
// including descendants that inherited it. A read error is delivered and ends the reader without
// the held partial line.
void read_pipe(runtime::UniqueFd fd, bool is_stdout, detail::EventQueue& queue) {
  auto line_event = [is_stdout](std::string bytes) -> CommandEvent {
    if (is_stdout) return StdoutLine{std::move(bytes)};
    return StderrLine{std::move(bytes)};
  };
  LineSplitter splitter;
  std::array<char, 8192> buffer;
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      queue.deliver(ReadError{os_error(errno)}, false);
      return;
    }
    if (n == 0) break;
    for (auto& line : splitter.push(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      queue.deliver(line_event(std::move(line)), false);
  }
  if (auto last = splitter.finish()) queue.deliver(line_event(std::move(*last)), false);
}

}  // namespace

// Exit code 0 with no signal prints "Terminated { code: Some(0), signal: None }".
std::string Terminated::debug_text() const {
  auto show = [](const std::optional<int>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  return fmt::format("Terminated {{ code: {}, signal: {} }}", show(code), show(signal));
}

// Lines keep their terminator. A line ends at the first '\n' of what remains, or at the first '\r'
// only when no '\n' follows: "a\rb\n" is one line, while "a\rb" gives "a\r" and holds "b" for the
// next push.
std::vector<std::string> LineSplitter::push(std::string_view data) {
  held_.append(data);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < held_.size()) {
    std::string_view rest(held_.data() + start, held_.size() - start);
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.find('\r');
    if (end == std::string_view::npos) break;
    lines.emplace_back(rest.substr(0, end + 1));
    start += end + 1;
  }
  held_.erase(0, start);
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (held_.empty()) return std::nullopt;
  return std::exchange(held_, {});
}

namespace {

// Starts one receive: completes at once when an event (or the close) is there, otherwise
// leaves a waiter that the next delivery resumes on the receiver's executor.
struct ReceiveInitiation {
  std::shared_ptr<detail::EventQueue> queue;

  template <class Handler>
  void operator()(Handler handler) const {
    // The handler is held by shared_ptr so that the resume closure stays copyable, as
    // std::function requires.
    auto held = std::make_shared<Handler>(std::move(handler));
    auto ex = boost::asio::get_associated_executor(*held);
    // Through a waiter: a reader thread may outlive the receiver's executor.
    auto resume = [held, ex](std::optional<CommandEvent> event) {
      runtime::Waiter(boost::asio::bind_executor(ex, [held, event = std::move(event)]() mutable {
        (*held)(std::move(event));
      })).resume();
    };
    std::unique_lock lock(queue->mutex);
    // Under the lock, either an event or the close is taken now, or the waiter is parked before
    // any reader can deliver, so no delivery is missed.
    if (!queue->events.empty() || queue->closed) {
      auto next = queue->pop_locked();
      lock.unlock();
      resume(std::move(next));
      return;
    }
    queue->waiter = std::move(resume);
  }
};

}  // namespace

// Not a coroutine itself: GCC 12 mishandles captured temporaries in `co_return co_await`.
boost::asio::awaitable<std::optional<CommandEvent>> EventReceiver::recv() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::optional<CommandEvent>)>(ReceiveInitiation{queue_},
                                                                        boost::asio::use_awaitable);
}

// Returns nullopt only once the queue is closed and drained.
std::optional<CommandEvent> EventReceiver::recv_blocking() {
  std::unique_lock lock(queue_->mutex);
  queue_->changed.wait(lock, [&] { return !queue_->events.empty() || queue_->closed; });
  return queue_->pop_locked();
}

std::uint32_t Child::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

// This holds the same mutex the waiter thread reaps under, so SIGKILL is only sent while the pid
// still belongs to this child.
std::expected<void, std::string> Child::kill() const {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::unexpected(std::string("the process has ended"));
  if (::kill(state_->pid, SIGKILL) != 0) return std::unexpected(os_error(errno));
  return {};
}

SidecarCommand::SidecarCommand(std::string program) {
  command_.program = std::move(program);
}

SidecarCommand& SidecarCommand::arg(std::string value) {
  command_.args.push_back(std::move(value));
  return *this;
}
SidecarCommand& SidecarCommand::args(std::vector<std::string> values) {
  for (auto& v : values) command_.args.push_back(std::move(v));
  return *this;
}
SidecarCommand& SidecarCommand::env(std::string name, std::string value) {
  command_.env.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::expected<std::pair<EventReceiver, Child>, std::string> SidecarCommand::spawn() const {
  runtime::Command command = command_;
  // The child gets a new process group and all three streams piped. Stdout and stderr go to reader
  // threads, and stdin goes to the Child.
  command.new_process_group = true;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = runtime::Command::Stdio::Pipe;
  auto started = runtime::spawn(command);
  if (!started) return std::unexpected(started.error());

  auto queue = std::make_shared<detail::EventQueue>();
  auto state = std::make_shared<detail::ProcessState>();
  state->pid = started->pid;

  std::thread out(read_pipe, std::move(started->stdout_fd), true, std::ref(*queue));
  std::thread err(read_pipe, std::move(started->stderr_fd), false, std::ref(*queue));
  // The waiter owns the readers: the termination event comes only after both pipes ended.
  std::thread([queue, state, out = std::move(out), err = std::move(err)]() mutable {
    out.join();
    err.join();
    // WNOWAIT waits for the exit without reaping, so the pid stays valid while kill() may still
    // run. The reap itself then happens under the mutex and sets reaped.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    std::optional<CommandEvent> last;
    {
      std::lock_guard lock(state->mutex);
      auto status = runtime::wait_for(state->pid);
      state->reaped = true;
      if (status) {
        last = Terminated{status->code, status->signal};
      } else {
        last = ReadError{status.error()};
      }
    }
    // The close flag lets a parked or blocked receiver see the end right after this last event.
    queue->deliver(std::move(last), true);
  }).detach();

  return std::pair{EventReceiver(queue), Child(state, std::move(started->stdin_fd))};
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code error;
  // The executable's path comes from the Linux /proc/self/exe link.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path())
    return std::unexpected(fmt::format("could not determine the executable's folder: {}",
                                       error ? error.message() : "no parent folder"));
  return exe.parent_path();
}

std::expected<SidecarCommand, std::string> ProcessLaunch::sidecar(std::string_view name) const {
  auto dir = executable_dir();
  if (!dir) return std::unexpected(dir.error());
  // With the executable in /opt/app, the name "helper" gives the program /opt/app/helper; nothing
  // here checks that the file exists.
  return SidecarCommand((*dir / std::string(name)).string());
}

}  // namespace shell
