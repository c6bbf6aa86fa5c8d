#pragma once
// A suspended coroutine's completion handler, erased so that queues can hold any kind;
// resuming posts it to the handler's own executor, so no thread runs a waiter inline.
//
// Waiters are resumed from threads outside the executor too (the HTTP I/O thread, a process's
// reader threads). Such a thread can outlive the executor's context, so every
// post goes through the context's gate: once the context shuts down (its own threads have stopped
// by then) the gate closes, and a later resume keeps the handler without posting or running it.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace runtime {

namespace detail {

struct Gate {
  std::mutex mutex;
  bool open = true;
};

// The gate of a context; the same one for every call with that context.
std::shared_ptr<Gate> gate_of(boost::asio::execution_context& context);

struct WaiterBase {
  virtual ~WaiterBase() = default;
  // False, having posted nothing, when the gate is closed.
  virtual bool post() = 0;
};

// Keeps a handler that can no longer run. Destroying it is not safe either: it may own the
// very thread that resumes it (a coroutine frame holding an HTTP client, say).
void abandon(std::unique_ptr<WaiterBase> waiter);

}  // namespace detail

class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
  void resume() && {
    auto impl = std::exchange(impl_, nullptr);
    if (!impl->post()) detail::abandon(std::move(impl));
  }

 private:
  template <class Handler>
  struct Impl final : detail::WaiterBase {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          gate(detail::gate_of(boost::asio::query(boost::asio::get_associated_executor(handler),
                                                  boost::asio::execution::context))) {}
    bool post() override {
      // Held through the post: the context cannot shut down half-way through it.
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return false;
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
      return true;
    }
    Handler handler;
    std::shared_ptr<detail::Gate> gate;
  };
  std::unique_ptr<detail::WaiterBase> impl_;
};

}  // namespace runtime
