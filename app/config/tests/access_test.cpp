// The capability "default" as the context carries it.
#include "app_config/app_config.hpp"

#include <gtest/gtest.h>

namespace app_lib {
namespace {

// A function-local static builds the table on first use, and every test in this file shares it.
const shell::AccessTable& table() {
  static const shell::AccessTable t = default_access_table();
  return t;
}

TEST(DefaultAccessTable, AllowsTheCoreDefaultsAndExecuteOnly) {
  const auto& t = table();
  // 93 is the sum of the per-plugin counts checked below. The test relies on allowed iterating its
  // keys in order, so begin and rbegin give the first and last key alphabetically.
  ASSERT_EQ(t.allowed.size(), 93u);
  EXPECT_EQ(t.allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(t.allowed.rbegin()->first, "plugin:window|title");
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.checks_own_commands);

  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Takes the text between "plugin:" (7 characters) and the bar; for example,
    // "plugin:window|title" counts under "window".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    const shell::CommandGrant& g = grants[0];
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_TRUE(g.context.local) << key;
    // Only execute carries a scope. Its id 1 is the one key of command_scopes, checked in the next
    // test.
    if (key == "plugin:shell|execute") {
      EXPECT_EQ(g.scope_id, 1u);
    } else {
      EXPECT_FALSE(g.scope_id) << key;
    }
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"shell", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));

  std::vector<std::string> app;
  for (const auto& [key, _] : t.allowed) {
    // substr(11) strips "plugin:app|" (11 characters) and leaves the command name. The list comes
    // out sorted because allowed is walked in key order.
    if (key.starts_with("plugin:app|")) app.push_back(key.substr(11));
  }
  EXPECT_EQ(app, (std::vector<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                           "remove_listener", "supports_multiple_windows",
                                           "tesselin_shell_version", "version"}));
}

TEST(DefaultAccessTable, ScopeOneAllowsTheSidecarWithServe) {
  const auto& scopes = table().command_scopes;
  ASSERT_EQ(scopes.size(), 1u);
  ASSERT_TRUE(scopes.contains(1));
  const shell::ScopeEntries& e = scopes.at(1);
  ASSERT_EQ(e.allow.size(), 1u);
  // The one allowed entry in serialized form: the sidecar program with exactly the argument serve.
  EXPECT_EQ(e.allow[0].dump(), R"({"args":["serve"],"name":"binaries/ollama","sidecar":true})");
  EXPECT_TRUE(e.deny.empty());
}

TEST(DefaultAccessTable, ChecksCallsFromTheMainWindow) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // Each row changes one thing against a granted call: the command, the window label, or whether
  // the page is local. Names without "plugin:" pass with no grant because the table does not check
  // own commands.
  const Case cases[] = {
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:webview|internal_toggle_devtools", "main", true, true},
      {"plugin:shell|execute", "main", true, true},
      {"plugin:shell|open", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:shell|kill", "main", true, false},
      {"plugin:shell|stdin_write", "main", true, false},
      {"plugin:window|title", "settings", true, false},
      {"plugin:window|title", "main", false, false},  // a remote page
      {"get_status", "main", true, true},             // own commands need no grant
      {"login", "main", true, true},
  };
  for (const Case& c : cases) {
    // Every case passes the same remote URL, so only the local flag decides whether the page
    // counts as remote.
    auto r = table().check(c.key, shell::CallSite{c.window, c.local, "https://remote.test/"});
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.window;
  }
}

TEST(DefaultAccessTable, ExecuteRunsOnlyTheSidecarWithServe) {
  // The grant points at scope 1, and execute_allowed judges each request against it.
  auto granted = table().check("plugin:shell|execute", shell::CallSite{"main", true});
  ASSERT_TRUE(granted);
  ASSERT_NE(granted->scope, nullptr);
  struct Case {
    shell::ExecuteRequest req;
    bool allowed;
  };
  // Only an exact match passes: program name, sidecar flag and the whole argument list must agree.
  // Missing, extra or other arguments, and a non-sidecar run, are refused.
  const Case cases[] = {
      {{"binaries/ollama", true, {"serve"}}, true},
      {{"binaries/ollama", true, {}}, false},
      {{"binaries/ollama", true, {"serve", "--verbose"}}, false},
      {{"binaries/ollama", true, {"run"}}, false},
      {{"binaries/ollama", false, {"serve"}}, false},
      {{"binaries/other", true, {"serve"}}, false},
      {{"sh", false, {"-c", "serve"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::execute_allowed(*granted->scope, c.req), c.allowed)
        << c.req.program << " sidecar=" << c.req.sidecar << " args=" << c.req.args.size();
  }
}

}  // namespace
}  // namespace app_lib
