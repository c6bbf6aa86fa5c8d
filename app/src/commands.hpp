#pragma once
// The four commands of the page and the dispatcher that the shell hands every call to.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "core/base/error.hpp"
#include "core/records/backend_records.hpp"
#include "login.hpp"
#include "shell/invoke.hpp"

namespace app_lib {

// The reply of get_status; the JSON keys are written in this order.
struct StatusView {
  bool signedIn = false;
  std::optional<std::string> walletAddress;
  std::optional<std::string> tier;
  std::uint64_t points = 0;
  std::uint64_t jobsDone = 0;
  std::optional<std::uint64_t> rank;
  bool paused = false;
  bool operator==(const StatusView&) const = default;
};

// Compact JSON with all seven keys, absent values as null.
std::string write_status_view(const StatusView& view);
// A compact JSON array of {"rank","walletAddress","points","jobsDone"} objects.
std::string write_leader_rows(const std::vector<core::backend::LeaderRow>& rows);

// Reads AppState without a network call; the two locks one after the other, never both.
boost::asio::awaitable<StatusView> get_status(AppState& state);
// Flips the pause flag and returns its new value.
bool toggle_pause(AppState& state);
// The leaderboard through a new backend client (empty token).
boost::asio::awaitable<core::Result<std::vector<core::backend::LeaderRow>>> get_leaderboard(
    std::string base_url);

// Where the commands' requests go; the defaults are the build's settings.
struct CommandOptions {
  std::string backend_url;  // get_leaderboard
  LoginOptions login;
  static CommandOptions defaults();
};

// A dispatcher for the four names (exact, case-sensitive); every other name is not taken.
shell::CommandHandler make_command_dispatcher(CommandOptions options);

// The application's command handler, with the build's settings. Starts the command as a task
// and returns true at once; false for a name that is not one of the four.
bool dispatch_command(shell::Invocation invocation);

}  // namespace app_lib
