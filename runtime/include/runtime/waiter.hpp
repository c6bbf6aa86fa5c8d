#pragma once
// A suspended coroutine's completion handler, erased so that queues can hold any kind;
// resuming posts it to the handler's own executor, so no thread ever runs a waiter inline.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace runtime {

class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
  void resume() && { std::exchange(impl_, nullptr)->post(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace runtime
