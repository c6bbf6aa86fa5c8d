#pragma once
// One call of page script through the invoke bridge, as command handlers receive it.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace shell {

// The answer channel of one call. Copies share the call; the first resolve or reject settles
// the page's promise and later ones are ignored. May be used from any thread: the page is
// answered on the main thread. A call whose every copy is dropped unanswered is rejected with
// "command gave no reply", so the page never waits forever.
class Reply {
 public:
  // Receives (fulfilled?, the value as compact JSON) once, on the main thread.
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Reply(Sink sink);

  void resolve(const nlohmann::json& value) const;
  // Fulfils with JSON text the caller has written itself (valid, compact), sent unchanged so
  // that its key order survives; nlohmann::json would sort the keys.
  void resolve_json(std::string json) const;
  void reject(const nlohmann::json& error) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;  // e.g. "get_status" or "plugin:app|version"
  nlohmann::json args;  // the arguments object from the page ({} when it sent none)
  Reply reply;
  AppHandle app;
  std::string window;  // label of the window the call came from
};

// The application's command handler: returns true when it took the call (and will answer it
// through the reply), false when the name is not its own; the shell then rejects the call
// with its command-not-found error.
using CommandHandler = std::function<bool(Invocation)>;

// Compact JSON as the bridge sends it; invalid UTF-8 in strings becomes U+FFFD.
std::string to_compact_json(const nlohmann::json& value);

}  // namespace shell
