/*
 * Decides whether a page call may run a command, and whether a requested program launch fits a
 * scope. AccessTable::check looks the command key up in the denied grants first, then in the
 * allowed ones. Each grant is matched by where the call comes from (local, or a remote URL glob)
 * and by a window glob. The first allowed grant that fits is returned along with its scope, if it
 * names one, and execute_allowed then tests an ExecuteRequest against that scope's deny and allow
 * JSON entries.
 */
#include "shell/access.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace shell {

// '?' matches one character and '*' matches any run, including none; on a mismatch the last '*'
// takes one more character. Example: "a*c" on "abbc": the star first takes nothing, 'b' fails
// against 'c' twice so the star grows to "bb", then 'c' matches. An empty pattern matches only
// empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& g, const CallSite& call) {
  // A local call needs a local grant; a remote call needs a non-local grant whose pattern matches
  // the URL. A grant with no windows never matches.
  const bool place = call.local
                         ? g.context.local
                         : !g.context.local && glob_match(g.context.remote_pattern, call.url);
  if (!place) return false;
  return std::any_of(g.windows.begin(), g.windows.end(),
                     [&](const std::string& w) { return glob_match(w, call.window); });
}

const CommandGrant* find_grant(const std::map<std::string, std::vector<CommandGrant>>& table,
                               std::string_view key, const CallSite& call) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return nullptr;
  // Grants are tried in stored order and the first fit wins, so for allowed commands the order
  // decides which scope applies.
  for (const CommandGrant& g : it->second) {
    if (grant_matches(g, call)) return &g;
  }
  return nullptr;
}

}  // namespace

std::expected<Granted, std::string> AccessTable::check(std::string_view command_key,
                                                       const CallSite& call) const {
  // Commands without the plugin prefix pass unchecked unless the table is set to check the
  // application's own commands too.
  if (!command_key.starts_with("plugin:") && !checks_own_commands) return Granted{};

  // Deny is looked up first, so a matching deny grant wins over any allow grant.
  if (find_grant(denied, command_key, call)) {
    return std::unexpected(fmt::format("{} denied on window {}", command_key, call.window));
  }
  const CommandGrant* grant = find_grant(allowed, command_key, call);
  if (!grant) {
    return std::unexpected(fmt::format("{} not allowed on window {}", command_key, call.window));
  }
  // The scope stays null when the grant names none.
  Granted out{grant, nullptr};
  if (grant->scope_id) {
    auto it = command_scopes.find(*grant->scope_id);
    // A grant that names a scope the table lacks must not run unscoped.
    if (it == command_scopes.end()) {
      return std::unexpected(fmt::format("{} has no scope {}", command_key, *grant->scope_id));
    }
    out.scope = &it->second;
  }
  return out;
}

namespace {

enum class Match { yes, no, unreadable };

// Unreadable means the entry is malformed: not an object, a name that is not a string, a
// non-boolean sidecar or non-string args. A missing sidecar counts as false and missing args as an
// empty list; args must equal the request's in count and order.
Match entry_matches(const nlohmann::json& entry, const ExecuteRequest& req) {
  if (!entry.is_object()) return Match::unreadable;
  auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return Match::unreadable;

  bool sidecar = false;
  if (auto s = entry.find("sidecar"); s != entry.end()) {
    if (!s->is_boolean()) return Match::unreadable;
    sidecar = s->get<bool>();
  }

  std::vector<std::string> args;
  if (auto a = entry.find("args"); a != entry.end()) {
    if (!a->is_array()) return Match::unreadable;
    for (const nlohmann::json& v : *a) {
      if (!v.is_string()) return Match::unreadable;
      args.push_back(v.get<std::string>());
    }
  }

  return name->get<std::string>() == req.program && sidecar == req.sidecar && args == req.args
             ? Match::yes
             : Match::no;
}

}  // namespace

bool execute_allowed(const ScopeEntries& scope, const ExecuteRequest& request) {
  for (const nlohmann::json& d : scope.deny) {
    // A deny entry that cannot be read refuses the request, while an allow entry counts only on a
    // clean match.
    if (entry_matches(d, request) != Match::no) return false;
  }
  return std::any_of(scope.allow.begin(), scope.allow.end(), [&](const nlohmann::json& a) {
    return entry_matches(a, request) == Match::yes;
  });
}

}  // namespace shell
