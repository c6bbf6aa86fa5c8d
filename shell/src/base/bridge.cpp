/*
 * Turns the page's posted JSON text into a command message, compares URL origins, and routes each
 * call to a registered built-in behind the access check or to the application's handler. Every
 * routed call gets an answer on its reply. Oversized or malformed text is refused before any
 * command is looked up.
 */
#include "base/bridge.hpp"

#include <fmt/core.h>

#include "shell/context.hpp"

namespace shell::detail {

std::string bridge_message_too_large() {
  return fmt::format("invoke refused: the message is larger than {} bytes", kMaxBridgeMessageBytes);
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  // The size is checked on the raw text, so an oversized message is never parsed; exactly
  // kMaxBridgeMessageBytes is still accepted.
  if (text.size() > kMaxBridgeMessageBytes) return std::unexpected(bridge_message_too_large());
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(std::string("invalid invoke message"));
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("invalid invoke message: no command name"));
  // Args start as an empty object, and an absent or null "args" keeps it that way. A non-string
  // "token" leaves the token empty, and other keys such as "options" are ignored.
  BridgeMessage message{cmd->get<std::string>(), nlohmann::json::object(), {}};
  if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null())
    message.args = std::move(*args);
  if (auto token = parsed.find("token"); token != parsed.end() && token->is_string())
    message.token = token->get<std::string>();
  return message;
}

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  // The parser has already dropped the scheme's default port.
  return Origin{parsed->scheme, parsed->host, parsed->port};
}

std::string command_not_found(std::string_view command) {
  return fmt::format("command {} not found", command);
}

void Router::route(Invocation invocation) const {
  const std::string& name = invocation.command;
  const bool builtin = name.starts_with("plugin:");
  // Names with the "plugin:" prefix are always checked. Other names are checked only when the
  // table checks the application's own commands, and a grant then just lets them fall through to
  // the handler.
  if (builtin || access_.checks_own_commands) {
    // Only the application's own pages reach the router, so the call is always local.
    auto granted = access_.check(name, CallSite{invocation.window, true, {}});
    if (!granted) {
      invocation.reply.reject(granted.error());
      return;
    }
    if (builtin) {
      auto it = builtins_.find(name);
      if (it == builtins_.end()) {
        invocation.reply.reject(command_not_found(name));
        return;
      }
      it->second(invocation, *granted);
      return;
    }
  }
  Reply reply = invocation.reply;
  std::string command = name;
  // The reply and name are copied first because the invocation is moved into the handler. An empty
  // handler, or one that returns false, produces the not-found rejection.
  const bool handled = handler_ && handler_(std::move(invocation));
  if (!handled) reply.reject(command_not_found(command));
}

}  // namespace shell::detail
