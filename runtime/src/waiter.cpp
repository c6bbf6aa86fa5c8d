#include "runtime/waiter.hpp"

#include <vector>

namespace runtime::detail {

namespace {

// Lives in the context as a service, so it shuts down with the context: after the context's
// own threads have stopped and before its scheduler goes.
class GateService final : public boost::asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline boost::asio::execution_context::id id;

  explicit GateService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace

std::shared_ptr<Gate> gate_of(boost::asio::execution_context& context) {
  return boost::asio::use_service<GateService>(context).gate();
}

void abandon(std::unique_ptr<WaiterBase> waiter) {
  // Reachable for the rest of the process, never destroyed.
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<WaiterBase>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(waiter));
}

}  // namespace runtime::detail
