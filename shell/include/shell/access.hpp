#pragma once
// Which built-in commands page script may invoke, from which window, with which scope.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

// Where a grant applies: the application's own (local) pages, or remote pages whose URL matches
// `remote_pattern` (glob style).
struct GrantContext {
  bool local = true;
  std::string remote_pattern;

  friend bool operator==(const GrantContext&, const GrantContext&) = default;
};

struct CommandGrant {
  std::vector<std::string> windows;   // window-label patterns, glob style
  std::vector<std::string> webviews;  // webview-label patterns, glob style
  GrantContext context;
  std::optional<std::uint64_t> scope_id;  // key into AccessTable::command_scopes

  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct ScopeEntries {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  friend bool operator==(const ScopeEntries&, const ScopeEntries&) = default;
};

// A call as the invoke bridge sees it.
struct CallSite {
  std::string_view window;    // label of the calling window
  bool local = true;          // the page is one of the application's own
  std::string_view url = {};  // the page's URL, matched against remote grants
};

// A granted call: the grant that allowed it and, for a scoped command, its scope entries.
// Both are null for the application's own commands when those are not checked.
struct Granted {
  const CommandGrant* grant = nullptr;
  const ScopeEntries* scope = nullptr;
};

// Command keys are "plugin:<plugin>|<command>"; maps are ordered by byte value.
struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> global_scopes;
  bool checks_own_commands = false;

  // Whether the bridge may run `command_key` for this call. Keys that do not begin with "plugin:"
  // are the application's own and pass unless `checks_own_commands` is set. Grants match on
  // their window patterns (this shell has one web view per window). A matching deny
  // grant wins over any allow grant. The error is the refusal text for the caller.
  std::expected<Granted, std::string> check(std::string_view command_key,
                                            const CallSite& call) const;
};

// Glob match of a whole label: "*" matches any run of characters, "?" exactly one.
bool glob_match(std::string_view pattern, std::string_view text);

// A request of the process-launch facility's execute command.
struct ExecuteRequest {
  std::string program;  // as the page names it, e.g. "binaries/ollama"
  bool sidecar = false;
  std::vector<std::string> args;
};

// The execute command's own check: some allow entry matches and no deny entry does. An entry is
// {"name": text, "sidecar": bool (absent: false), "args": array of fixed texts (absent: none)};
// a request matches only with the same name, the same sidecar flag and exactly those arguments.
// An allow entry of any other form matches nothing; a deny entry of any other form refuses every
// request, so a scope the check cannot read never widens what runs.
bool execute_allowed(const ScopeEntries& scope, const ExecuteRequest& request);

}  // namespace shell
