/*
 * Reply is a shared handle whose copies all settle one State. The first resolve or reject wins
 * through the atomic flag, and later calls are dropped. If the last copy is destroyed unsettled,
 * the sink gets a rejection. Every result reaches the sink through main_thread::run, and a null
 * sink receives nothing.
 */
#include "shell/invoke.hpp"

#include <atomic>

#include "shell/main_thread.hpp"

namespace shell {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true)) deliver(sink, false, to_compact_json("command gave no reply"));
  }

  static void deliver(Sink sink, bool ok, std::string json) {
    if (!sink) return;
    main_thread::run([sink = std::move(sink), ok, json = std::move(json)] { sink(ok, json); });
  }

  void settle(bool ok, const nlohmann::json& value) {
    if (done.exchange(true)) return;
    deliver(sink, ok, to_compact_json(value));
  }

  void settle_text(bool ok, std::string json) {
    if (done.exchange(true)) return;
    deliver(sink, ok, std::move(json));
  }

  Sink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::resolve(const nlohmann::json& value) const {
  state_->settle(true, value);
}
void Reply::resolve_json(std::string json) const {
  state_->settle_text(true, std::move(json));
}
void Reply::reject(const nlohmann::json& error) const {
  state_->settle(false, error);
}
bool Reply::settled() const {
  return state_->done.load();
}

std::string to_compact_json(const nlohmann::json& value) {
  // An indent of -1 gives compact output, and invalid UTF-8 is replaced rather than thrown.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
