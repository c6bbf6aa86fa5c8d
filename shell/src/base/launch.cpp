#include "shell/launch.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/os_error.hpp"
#include "runtime/supervisor.hpp"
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
  std::unique_ptr<runtime::SupervisedChild> process;
};

struct ProcessRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<ProcessState>> started;
};

}  // namespace detail

namespace {

// After the process has ended only what is in the pipe already is read, and at most this much:
// a descendant that goes on writing must not keep the termination from being told.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;

// Reads one pipe until its end, or, once `stop` ends (the process has ended), until what the
// pipe holds has been read.
void read_pipe(runtime::UniqueFd fd, int stop, bool is_stdout, detail::EventQueue& queue) {
  auto line_event = [is_stdout](std::string bytes) -> CommandEvent {
    if (is_stdout) return StdoutLine{std::move(bytes)};
    return StderrLine{std::move(bytes)};
  };
  LineSplitter splitter;
  std::array<char, 8192> buffer;
  bool draining = false;
  std::size_t drained = 0;
  while (true) {
    if (!draining) {
      std::array<pollfd, 2> fds{pollfd{fd.get(), POLLIN, 0}, pollfd{stop, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        queue.deliver(ReadError{runtime::os_error(errno)}, false);
        return;
      }
      if (fds[1].revents != 0) {
        draining = true;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      }
    }
    if (draining && drained >= kDrainLimit) break;
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (draining && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      queue.deliver(ReadError{runtime::os_error(errno)}, false);
      return;
    }
    if (n == 0) break;
    if (draining) drained += static_cast<std::size_t>(n);
    for (auto& line : splitter.push(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      queue.deliver(line_event(std::move(line)), false);
  }
  if (auto last = splitter.finish()) queue.deliver(line_event(std::move(*last)), false);
}

}  // namespace

std::string Terminated::debug_text() const {
  auto show = [](const std::optional<int>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  return fmt::format("Terminated {{ code: {}, signal: {} }}", show(code), show(signal));
}

std::vector<std::string> LineSplitter::push(std::string_view data) {
  constexpr auto npos = std::string_view::npos;
  std::vector<std::string> lines;
  // The next line feed and carriage return at or after `pos`, each looked for once: a search
  // goes on from where the last one ended, and one that found nothing is not repeated.
  std::size_t lf = npos, cr = npos;
  bool lf_known = false, cr_known = false;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (!lf_known || (lf != npos && lf < pos)) {
      lf = data.find('\n', pos);
      lf_known = true;
    }
    std::size_t end = lf;
    if (end == npos) {
      // No line feed in what is held: the first carriage return ends the line.
      if (!cr_known || (cr != npos && cr < pos)) {
        cr = data.find('\r', pos);
        cr_known = true;
      }
      end = cr;
    }
    const std::size_t take = end == npos ? data.size() - pos : end + 1 - pos;
    if (held_.size() + take > max_) {
      // Too long: a piece of the bound's length, cut before a UTF-8 sequence rather than in it.
      std::size_t cut = pos + (max_ - held_.size());
      std::size_t at = cut;
      for (int k = 0; k < 3 && at > pos && (static_cast<unsigned char>(data[at]) & 0xC0) == 0x80;
           ++k)
        --at;
      if (at > pos && (static_cast<unsigned char>(data[at]) & 0xC0) != 0x80) cut = at;
      std::string piece = std::exchange(held_, {});
      piece.append(data.substr(pos, cut - pos));
      lines.push_back(std::move(piece));
      pos = cut;
      continue;
    }
    if (end == npos) {
      held_.append(data.substr(pos));
      break;
    }
    std::string line = std::exchange(held_, {});
    line.append(data.substr(pos, take));
    lines.push_back(std::move(line));
    pos += take;
  }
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
    auto held = std::make_shared<Handler>(std::move(handler));
    auto ex = boost::asio::get_associated_executor(*held);
    // Through a waiter: a reader thread may outlive the receiver's executor.
    auto resume = [held, ex](std::optional<CommandEvent> event) {
      runtime::Waiter(boost::asio::bind_executor(ex, [held, event = std::move(event)]() mutable {
        (*held)(std::move(event));
      })).resume();
    };
    std::unique_lock lock(queue->mutex);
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

std::optional<CommandEvent> EventReceiver::recv_blocking() {
  std::unique_lock lock(queue_->mutex);
  queue_->changed.wait(lock, [&] { return !queue_->events.empty() || queue_->closed; });
  return queue_->pop_locked();
}

Child::~Child() {
  // Once the process has ended, its supervisor ends what it left behind.
  if (state_) state_->process->release();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) state_->process->release();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
  }
  return *this;
}

std::uint32_t Child::pid() const {
  return static_cast<std::uint32_t>(state_->process->pid());
}

void Child::kill_tree() const {
  state_->process->kill_tree();
}

std::expected<void, std::string> Child::kill() const {
  return state_->process->kill();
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
  command.new_process_group = true;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = runtime::Command::Stdio::Pipe;
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return std::unexpected(runtime::os_error(errno));
  runtime::UniqueFd stop_read(stop[0]), stop_write(stop[1]);
  auto started = runtime::supervise(command);
  if (!started) return std::unexpected(started.error());

  auto queue = std::make_shared<detail::EventQueue>();
  auto state = std::make_shared<detail::ProcessState>();
  state->process = std::move(*started);
  runtime::SupervisedChild& process = *state->process;

  std::thread out(read_pipe, std::move(process.stdout_fd), stop_read.get(), true, std::ref(*queue));
  std::thread err(read_pipe, std::move(process.stderr_fd), stop_read.get(), false,
                  std::ref(*queue));
  // The waiter tells the end as soon as the process has ended: the readers are then told to
  // take what the pipes hold and stop, whoever else still has the pipes open. It then stays
  // until the supervisor has ended, which reaps it.
  std::thread([queue, state, out = std::move(out), err = std::move(err),
               stop_read = std::move(stop_read), stop_write = std::move(stop_write)]() mutable {
    auto status = state->process->wait();
    std::optional<CommandEvent> last;
    if (status) {
      last = Terminated{status->code, status->signal};
    } else {
      last = ReadError{status.error()};
    }
    stop_write.reset();
    out.join();
    err.join();
    queue->deliver(std::move(last), true);
    state->process->finish();
  }).detach();

  runtime::UniqueFd stdin_fd = std::move(process.stdin_fd);
  return std::pair{EventReceiver(queue), Child(state, std::move(stdin_fd))};
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path())
    return std::unexpected(fmt::format("could not determine the executable's folder: {}",
                                       error ? error.message() : "no parent folder"));
  return exe.parent_path();
}

ProcessLaunch::ProcessLaunch() : registry_(std::make_shared<detail::ProcessRegistry>()) {}

std::expected<SidecarCommand, std::string> ProcessLaunch::sidecar(std::string_view name) const {
  auto dir = executable_dir();
  if (!dir) return std::unexpected(dir.error());
  return SidecarCommand((*dir / std::string(name)).string());
}

std::expected<std::pair<EventReceiver, Child>, std::string> ProcessLaunch::spawn(
    const SidecarCommand& command) const {
  auto started = command.spawn();
  if (!started) return started;
  std::lock_guard lock(registry_->mutex);
  std::erase_if(registry_->started, [](const auto& weak) { return weak.expired(); });
  registry_->started.push_back(started->second.state_);
  return started;
}

void ProcessLaunch::stop_all() const {
  std::vector<std::shared_ptr<detail::ProcessState>> states;
  {
    std::lock_guard lock(registry_->mutex);
    for (auto& weak : registry_->started)
      if (auto state = weak.lock()) states.push_back(std::move(state));
  }
  for (const auto& state : states) state->process->kill_tree();
}

}  // namespace shell
