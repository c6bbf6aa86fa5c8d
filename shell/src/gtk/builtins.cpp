// The shell's own page commands ("plugin:" keys). Each runs only after the access table let the
// call through; a scoped one checks its scope itself.
#include <fmt/core.h>

#include "gtk/app_impl.hpp"
#include "shell/launch.hpp"

namespace shell::detail {

namespace {

// Needs an object with a string "program". "args" may be absent, null, a single string or an array
// of strings; {"program":"ls","args":"-l"} gives args ["-l"], while any non-string in the array or
// another type makes the request invalid. A non-object "options" is ignored, but "sidecar" inside
// it must be boolean when present.
std::optional<ExecuteRequest> read_execute_request(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto program = args.find("program");
  if (program == args.end() || !program->is_string()) return std::nullopt;
  ExecuteRequest request;
  request.program = program->get<std::string>();
  if (auto list = args.find("args"); list != args.end() && !list->is_null()) {
    if (list->is_string()) {
      request.args.push_back(list->get<std::string>());
    } else if (list->is_array()) {
      for (const auto& a : *list) {
        if (!a.is_string()) return std::nullopt;
        request.args.push_back(a.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  if (auto options = args.find("options"); options != args.end() && options->is_object()) {
    if (auto sidecar = options->find("sidecar"); sidecar != options->end()) {
      if (!sidecar->is_boolean()) return std::nullopt;
      request.sidecar = sidecar->get<bool>();
    }
  }
  return request;
}

// Runs the program to its end on the runtime and answers {code, signal, stdout, stderr}.
boost::asio::awaitable<void> collect(EventReceiver events, Child child, Reply reply) {
  std::string out;
  std::string err;
  // Reads events until the receiver yields none. Output chunks are appended as they come, with
  // nothing added between them, and read errors go into the stderr text.
  while (auto event = co_await events.recv()) {
    if (auto* line = std::get_if<StdoutLine>(&*event)) {
      out += line->bytes;
    } else if (auto* line = std::get_if<StderrLine>(&*event)) {
      err += line->bytes;
    } else if (auto* failed = std::get_if<ReadError>(&*event)) {
      err += failed->message;
    } else if (auto* end = std::get_if<Terminated>(&*event)) {
      // Code and signal become JSON null when the termination does not carry them.
      nlohmann::json answer = {
          {"code", end->code ? nlohmann::json(*end->code) : nlohmann::json()},
          {"signal", end->signal ? nlohmann::json(*end->signal) : nlohmann::json()},
          {"stdout", out},
          {"stderr", err}};
      reply.resolve(answer);
    }
  }
  (void)child;  // kept (and its stdin open) until the program ended
  reply.reject("the program's output ended without a termination");
}

}  // namespace

// The four app, window and webview commands are always registered. The execute command and the
// ProcessLaunch state it uses exist only when process launch was requested.
void register_builtin_commands(AppImpl& app, Router& router, bool process_launch) {
  router.add_builtin("plugin:app|version", [&app](Invocation& inv, const Granted&) {
    inv.reply.resolve(app.context().package_info.version.text());
  });
  router.add_builtin("plugin:app|name", [&app](Invocation& inv, const Granted&) {
    inv.reply.resolve(app.context().package_info.name);
  });
  router.add_builtin("plugin:window|title", [&app](Invocation& inv, const Granted&) {
    // The window is the one the call came from; unknown or destroyed windows are rejected.
    WindowEntry* entry = app.window(inv.window);
    if (!entry) return inv.reply.reject(fmt::format("no window {}", inv.window));
    const char* title = gtk_window_get_title(entry->window);
    inv.reply.resolve(title ? title : "");
  });
  router.add_builtin("plugin:webview|internal_toggle_devtools",
                     [&app](Invocation& inv, const Granted&) {
                       WindowEntry* entry = app.window(inv.window);
                       if (!entry) return inv.reply.reject(fmt::format("no window {}", inv.window));
                       WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
                       // Developer extras are switched on at the first toggle so the inspector can
                       // open, and they stay on afterwards.
                       webkit_settings_set_enable_developer_extras(settings, TRUE);
                       WebKitWebInspector* inspector = webkit_web_view_get_inspector(entry->view);
                       // An inspector that has its own web view counts as open, so the toggle
                       // closes it.
                       if (webkit_web_inspector_get_web_view(inspector)) {
                         webkit_web_inspector_close(inspector);
                       } else {
                         webkit_web_inspector_show(inspector);
                       }
                       inv.reply.resolve(nullptr);
                     });
  if (!process_launch) return;
  router.add_builtin("plugin:shell|execute", [](Invocation& inv, const Granted& granted) {
    auto request = read_execute_request(inv.args);
    if (!request) return inv.reply.reject("execute: invalid arguments");
    // A grant without a scope denies every program, as does a scope that does not allow this
    // request.
    if (!granted.scope || !execute_allowed(*granted.scope, *request))
      return inv.reply.reject(
          fmt::format("execute: {} is not allowed by the scope", request->program));
    // Without the sidecar flag, the program is run as given. With it, only the last path component
    // is used, e.g. "bin/helper" asks the facility for the sidecar "helper".
    std::expected<SidecarCommand, std::string> command = SidecarCommand(request->program);
    if (request->sidecar) {
      auto slash = request->program.find_last_of('/');
      std::string name =
          slash == std::string::npos ? request->program : request->program.substr(slash + 1);
      command = inv.app.state<ProcessLaunch>().sidecar(name);
    }
    if (!command) return inv.reply.reject(fmt::format("execute: {}", command.error()));
    command->args(request->args);
    // Tracked by the facility, so that the application's end takes it along.
    auto started = inv.app.state<ProcessLaunch>().spawn(*command);
    if (!started) return inv.reply.reject(fmt::format("execute: {}", started.error()));
    // The reply goes into the coroutine, which answers when the program ends, so the handler
    // returns without waiting.
    inv.app.spawn(collect(std::move(started->first), std::move(started->second), inv.reply));
  });
  app.handle().manage<ProcessLaunch>();
}

}  // namespace shell::detail
