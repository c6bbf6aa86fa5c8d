#pragma once
// A small app built from the shell with a context of the tests' own, and helpers that drive
// its page and the main loop. Every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gobj/handle.hpp"
#include "gtk/app_impl.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "test_context.hpp"

namespace shell_test {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, span * 2);
}

// The outcome of a promise in the page: fulfilled or rejected, with its value as JSON.
struct Settled {
  bool ok = false;
  nlohmann::json value;
};

class TestApp {
 public:
  // Builds and starts the app (everything up to the main loop). The run handler lets exit
  // requests through only when `allow_exit` is set.
  explicit TestApp(shell::Builder builder = {}, shell::AppContext context = test_context()) {
    auto built = builder.build(std::move(context));
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    app.emplace(std::move(*built));
    app->impl().exit_process = [this](int code) { exit_codes.push_back(code); };
  }

  std::expected<void, std::string> start() {
    return app->impl().start([this](const shell::AppHandle&, shell::RunEvent& event) {
      if (auto* request = std::get_if<shell::ExitRequested>(&event)) {
        exit_requests.push_back(request->code);
        if (!allow_exit) request->prevent_exit();
      }
      if (std::holds_alternative<shell::Exit>(event)) saw_exit_event = true;
    });
  }

  shell::detail::AppImpl& impl() { return app->impl(); }
  shell::AppHandle handle() { return app->handle(); }
  WebKitWebView* view() { return impl().main_window()->view; }
  GtkWindow* window() { return impl().main_window()->window; }

  // Waits until the page has loaded and its bridge object exists.
  bool wait_for_page() {
    return pump_until([&] {
      auto ready = eval_sync(
          "return document.readyState === 'complete' && typeof window.__SHELLTEST__ === 'object';");
      return ready && ready->ok && ready->value == true;
    });
  }

  // Runs `body` as an async function in the page; awaits a returned promise.
  std::optional<Settled> eval_sync(const std::string& body) {
    struct Call {
      bool done = false;
      std::optional<Settled> result;
    } call;
    std::string wrapped =
        "try { const v = await (async () => { " + body +
        " })(); return JSON.stringify({ok: true, value: v === undefined ? null : v}); }"
        " catch (e) { return JSON.stringify({ok: false, value: (e instanceof Error) ? String(e) : "
        "e}); }";
    webkit_web_view_call_async_javascript_function(
        view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          gobj::error_out error;
          gobj::object_ptr<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                    error.out()));
          if (value && jsc_value_is_string(value.get())) {
            gobj::string_ptr text(jsc_value_to_string(value.get()));
            auto parsed = nlohmann::json::parse(text.get(), nullptr, false);
            if (!parsed.is_discarded())
              call->result = Settled{parsed["ok"].get<bool>(), parsed["value"]};
          }
          call->done = true;
        },
        &call);
    if (!pump_until([&] { return call.done; })) {
      ADD_FAILURE() << "script did not finish: " << body;
      // The callback still refers to `call`; keep pumping is not possible here, so leave it.
      std::abort();
    }
    return call.result;
  }

  Settled invoke(const std::string& cmd, const std::string& args_json = "{}") {
    auto settled = eval_sync("return await window.__SHELLTEST__.invoke(" +
                             nlohmann::json(cmd).dump() + ", " + args_json + ");");
    EXPECT_TRUE(settled);
    return settled.value_or(Settled{});
  }

  std::optional<shell::App> app;
  bool allow_exit = false;
  std::vector<std::optional<int>> exit_requests;
  std::vector<int> exit_codes;
  bool saw_exit_event = false;
};

}  // namespace shell_test
