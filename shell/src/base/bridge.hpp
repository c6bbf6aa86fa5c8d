#pragma once
// The invoke bridge's decisions, kept apart from the web view so that they can be tested
// without a display: reading a page message, the origin rule, and routing a call to a built-in
// command (through the access table) or to the application's handler.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/access.hpp"
#include "shell/invoke.hpp"

namespace shell::detail {

struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;  // {} when the page sent none
  std::string token;    // the bridge script's own token; empty when absent
};

// The page's real messages are small; anything larger is refused before it is parsed.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;
std::string bridge_message_too_large();

// The page posts {"cmd": text, "args": value?, "options": value?, "token": text?} as JSON text.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

struct Origin {
  std::string scheme;                 // lower case
  std::string host;                   // lower case
  std::optional<std::uint16_t> port;  // the scheme's default port is written as absent
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an absolute URL; nothing when it is not one.
std::optional<Origin> origin_of(std::string_view url);

// A built-in command; runs on the main thread after the access check let it through.
using Builtin = std::function<void(Invocation&, const Granted&)>;

class Router {
 public:
  Router(const AccessTable& access, CommandHandler handler)
      : access_(access), handler_(std::move(handler)) {}

  void add_builtin(std::string key, Builtin fn) { builtins_[std::move(key)] = std::move(fn); }

  // Answers the call one way or another: a "plugin:" key runs only when the access table
  // grants it for the calling window and its built-in exists; any other name goes to the
  // application's handler, and is rejected as not found when the handler does not take it.
  void route(Invocation invocation) const;

 private:
  const AccessTable& access_;
  CommandHandler handler_;
  std::map<std::string, Builtin, std::less<>> builtins_;
};

std::string command_not_found(std::string_view command);

}  // namespace shell::detail
