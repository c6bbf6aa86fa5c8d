/*
 * Serves the page's four commands. The dispatcher matches a call's name, starts a coroutine for it
 * on the application and returns true at once; the coroutine later settles the call's reply.
 * Status and pause read and change the AppState the application holds, login runs the sign-in, and
 * the leaderboard comes from a new backend client. Replies are built as JSON text by hand so their
 * key order is fixed. Failures, a missing AppState among them, reject with a JSON string.
 */
#include "commands.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <utility>

#include "core/backend/backend_client.hpp"
#include "core/settings/build_settings.hpp"

namespace app_lib {

namespace {

using boost::asio::awaitable;
using core::backend::json_quote;

// Null for absent text, otherwise the text quoted and escaped by json_quote.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? json_quote(*text) : std::string("null");
}

// Replies are written here with their keys in order and handed to the bridge as text.
void resolve(const shell::Reply& reply, std::string json) { reply.resolve_json(std::move(json)); }

void reject(const shell::Reply& reply, const std::string& text) {
  reply.reject(nlohmann::json(text));
}

awaitable<void> run_get_status(shell::Invocation call) {
  auto state = call.app.require_state<AppState>();
  // Without an AppState the call is rejected with the lookup's error text, and nothing else runs.
  if (!state) co_return reject(call.reply, state.error());
  const StatusView view = co_await get_status(**state);
  resolve(call.reply, write_status_view(view));
}

awaitable<void> run_toggle_pause(shell::Invocation call) {
  auto state = call.app.require_state<AppState>();
  if (!state) co_return reject(call.reply, state.error());
  // The flip is one atomic step with no await, and the reply is the new flag as a bare JSON
  // boolean.
  resolve(call.reply, toggle_pause(**state) ? "true" : "false");
}

awaitable<void> run_get_leaderboard(shell::Invocation call, std::string base_url) {
  auto rows = co_await get_leaderboard(std::move(base_url));
  if (!rows) co_return reject(call.reply, rows.error().to_string());
  resolve(call.reply, write_leader_rows(*rows));
}

awaitable<void> run_login(shell::Invocation call, LoginOptions options) {
  auto state = call.app.require_state<AppState>();
  if (!state) co_return reject(call.reply, state.error());
  auto done = co_await login(call.app, **state, std::move(options));
  // Login's error is already text; on success the page gets null.
  if (!done) co_return reject(call.reply, done.error());
  resolve(call.reply, "null");
}

}  // namespace

std::string write_status_view(const StatusView& view) {
  // Doubled braces are literal braces in fmt, and bools print as true or false, which are JSON
  // literals. A signed-out user gives
  // {"signedIn":false,"walletAddress":null,...,"rank":null,"paused":false}.
  return fmt::format(
      R"({{"signedIn":{},"walletAddress":{},"tier":{},"points":{},"jobsDone":{},"rank":{},"paused":{}}})",
      view.signedIn, optional_text(view.walletAddress), optional_text(view.tier), view.points,
      view.jobsDone, view.rank ? std::to_string(*view.rank) : std::string("null"), view.paused);
}

std::string write_leader_rows(const std::vector<core::backend::LeaderRow>& rows) {
  std::string out = "[";
  for (const auto& row : rows) {
    // A comma goes before every row but the first; the first is known because the buffer still
    // holds only "[".
    if (out.size() > 1) out.push_back(',');
    out += fmt::format(R"({{"rank":{},"walletAddress":{},"points":{},"jobsDone":{}}})", row.rank,
                       json_quote(row.walletAddress), row.points, row.jobsDone);
  }
  out.push_back(']');
  return out;
}

awaitable<StatusView> get_status(AppState& state) {
  StatusView view;
  {
    auto token = co_await state.session_token.lock();
    view.signedIn = token->has_value();
  }
  view.paused = state.paused.load(std::memory_order_relaxed);
  {
    auto me = co_await state.cached_me.lock();
    // When no profile is cached, the profile fields keep their zeros and nulls.
    if (*me) {
      view.walletAddress = (*me)->walletAddress;
      view.tier = (*me)->tier;
      view.points = (*me)->points;
      view.jobsDone = (*me)->jobsDone;
      view.rank = (*me)->rank;
    }
  }
  co_return view;
}

bool toggle_pause(AppState& state) {
  return flip_paused(state);
}

awaitable<core::Result<std::vector<core::backend::LeaderRow>>> get_leaderboard(
    std::string base_url) {
  // A client is made per call with an empty token and lives until its request completes.
  const core::backend::BackendClient client(base_url, std::string());
  co_return co_await client.leaderboard();
}

CommandOptions CommandOptions::defaults() {
  CommandOptions options;
  options.backend_url = std::string(core::settings::kBackendUrl);
  options.login = LoginOptions::defaults();
  return options;
}

shell::CommandHandler make_command_dispatcher(CommandOptions options) {
  // The options sit behind a shared pointer, so copies of the handler share one set. Each command
  // coroutine gets its own copy of the field it needs.
  auto shared = std::make_shared<const CommandOptions>(std::move(options));
  return [shared](shell::Invocation call) -> bool {
    const std::string& name = call.command;
    // Copied out first because call is moved into the coroutine in the same expression that uses
    // app.
    const shell::AppHandle app = call.app;
    if (name == "login") {
      app.spawn(run_login(std::move(call), shared->login));
    } else if (name == "get_status") {
      app.spawn(run_get_status(std::move(call)));
    } else if (name == "toggle_pause") {
      app.spawn(run_toggle_pause(std::move(call)));
    } else if (name == "get_leaderboard") {
      app.spawn(run_get_leaderboard(std::move(call), shared->backend_url));
    } else {
      // Returns false without touching the call, leaving the name to the caller.
      return false;
    }
    return true;
  };
}

bool dispatch_command(shell::Invocation invocation) {
  // Built once, on the first call, from the build's settings.
  static const shell::CommandHandler dispatcher =
      make_command_dispatcher(CommandOptions::defaults());
  return dispatcher(std::move(invocation));
}

}  // namespace app_lib
