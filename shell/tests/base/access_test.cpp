/*
 * Checks the access rules in shell/access.hpp: glob matching of window labels, AccessTable::check
 * over allowed and denied command grants and their scopes, and execute_allowed matching program
 * requests against scope entries. Most tests are case tables run in a loop, with the pattern or
 * key streamed into any failure message.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

// The whole text must match, case-sensitively. '*' matches any run of characters including none,
// and '?' matches exactly one. The last case runs a leading '*' against a long text that never
// ends in 'a', and it must be refused.
TEST(GlobMatch, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"", "", true},
      {"", "main", false},
      {"*", "", true},
      {"*", "anything", true},
      {"main-*", "main-7", true},
      {"main-*", "main", false},
      {"*-log", "app-log", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"**", "x", true},
      {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

// A grant for one window pattern with a default GrantContext, which the cases treat as local
// pages. The optional id points into command_scopes.
CommandGrant local_grant(std::string window, std::optional<std::uint64_t> scope = {}) {
  return CommandGrant{{std::move(window)}, {}, GrantContext{}, scope};
}

// A key is allowed when some allowed grant matches both the window glob and the page's place, and
// no denied grant matches. Keys without the "plugin:" prefix pass unchecked. A bare "plugin:" and
// unknown plugin commands are refused.
TEST(AccessCheck, GrantsMatchWindowPlaceAndDenialsWin) {
  AccessTable t;
  t.allowed["plugin:window|title"] = {local_grant("main")};
  t.allowed["plugin:window|show"] = {local_grant("other"), local_grant("pop-*")};
  t.allowed["plugin:event|emit"] = {
      CommandGrant{{"main"}, {}, GrantContext{false, "https://*.example.org/*"}, {}}};
  t.allowed["plugin:window|close"] = {local_grant("*")};
  t.denied["plugin:window|close"] = {local_grant("main")};

  struct Case {
    const char* key;
    CallSite call;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|title", {"main", true}, true},
      {"plugin:window|title", {"main2", true}, false},
      {"plugin:window|title", {"main", false, "https://evil.test/"}, false},  // remote page
      {"plugin:window|show", {"pop-1", true}, true},  // the second grant matches
      {"plugin:window|show", {"main", true}, false},
      {"plugin:event|emit", {"main", false, "https://app.example.org/x"}, true},
      {"plugin:event|emit", {"main", false, "https://example.com/x"}, false},
      {"plugin:event|emit", {"main", true}, false},  // a remote grant is not for local pages
      {"plugin:window|close", {"aux", true}, true},
      {"plugin:window|close", {"main", true}, false},  // denied wins over the "*" grant
      {"plugin:window|unknown", {"main", true}, false},
      {"get_status", {"main", true}, true},  // own commands pass unchecked
      {"plugin:", {"main", true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.check(c.key, c.call).has_value(), c.allowed) << c.key << " on " << c.call.window;
  }
  // A refusal carries a non-empty message.
  EXPECT_FALSE(t.check("plugin:window|set_title", {"main", true}).error().empty());
}

// With checks_own_commands set, own commands need a grant just like plugin commands. A default
// table passes them even from a remote call site, and the success then has null grant and scope
// pointers.
TEST(AccessCheck, OwnCommandsNeedGrantsWhenChecked) {
  AccessTable t;
  t.checks_own_commands = true;
  t.allowed["get_status"] = {local_grant("main")};
  EXPECT_TRUE(t.check("get_status", {"main", true}));
  EXPECT_FALSE(t.check("toggle_pause", {"main", true}));

  auto own = AccessTable{}.check("toggle_pause", {"anywhere", false});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->grant, nullptr);
  EXPECT_EQ(own->scope, nullptr);
}

// A success points into the table, at the matching grant and its scope entries. A grant naming
// scope id 7, which command_scopes lacks, is refused.
TEST(AccessCheck, ScopedGrantsCarryTheirEntriesAndAMissingScopeRefuses) {
  AccessTable t;
  t.allowed["plugin:shell|execute"] = {local_grant("main", 1)};
  t.allowed["plugin:shell|kill"] = {local_grant("main", 7)};
  t.command_scopes[1] = ScopeEntries{{nlohmann::json{{"name", "x"}}}, {}};

  auto granted = t.check("plugin:shell|execute", {"main", true});
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->grant, &t.allowed["plugin:shell|execute"][0]);
  EXPECT_EQ(granted->scope, &t.command_scopes[1]);
  EXPECT_FALSE(t.check("plugin:shell|kill", {"main", true}));
}

// An allow entry matches only when the name (case-sensitive), the sidecar flag and the full
// argument list are all exactly equal.
TEST(ExecuteAllowed, OnlyExactEntriesMatch) {
  const nlohmann::json serve = {{"args", {"serve"}}, {"name", "tool"}, {"sidecar", true}};
  const ScopeEntries scope{{serve}, {}};
  struct Case {
    ExecuteRequest req;
    bool allowed;
  };
  const Case cases[] = {
      {{"tool", true, {"serve"}}, true},         {{"tool", true, {}}, false},
      {{"tool", true, {"serve", "--x"}}, false}, {{"tool", true, {"run"}}, false},
      {{"tool", false, {"serve"}}, false},       {{"Tool", true, {"serve"}}, false},
      {{"other", true, {"serve"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(execute_allowed(scope, c.req), c.allowed) << c.req.program;

  // No "args" means no arguments, no "sidecar" means a plain program.
  const ScopeEntries bare{{nlohmann::json{{"name", "ls"}}}, {}};
  EXPECT_TRUE(execute_allowed(bare, {"ls", false, {}}));
  EXPECT_FALSE(execute_allowed(bare, {"ls", false, {"-l"}}));
  EXPECT_FALSE(execute_allowed(bare, {"ls", true, {}}));

  EXPECT_FALSE(execute_allowed(ScopeEntries{}, {"tool", true, {"serve"}}));
}

// When an entry matches in both lists, the deny entry wins, and a non-matching deny entry changes
// nothing. An entry that cannot be read grants nothing when in the allow list and refuses
// everything when in the deny list; examples are validator objects in args, a bare string, or a
// non-boolean sidecar.
TEST(ExecuteAllowed, DenyEntriesWinAndUnreadableOnesRefuse) {
  const nlohmann::json serve = {{"args", {"serve"}}, {"name", "tool"}, {"sidecar", true}};
  EXPECT_FALSE(execute_allowed(ScopeEntries{{serve}, {serve}}, {"tool", true, {"serve"}}));

  const nlohmann::json other = {{"name", "other"}};
  EXPECT_TRUE(execute_allowed(ScopeEntries{{serve}, {other}}, {"tool", true, {"serve"}}));

  // Argument validators and other forms are not understood: allowing nothing, denying all.
  const nlohmann::json validator = {
      {"name", "tool"}, {"sidecar", true}, {"args", {{{"validator", ".*"}}}}};
  EXPECT_FALSE(execute_allowed(ScopeEntries{{validator}, {}}, {"tool", true, {"serve"}}));
  EXPECT_FALSE(execute_allowed(ScopeEntries{{serve}, {validator}}, {"tool", true, {"serve"}}));
  EXPECT_FALSE(execute_allowed(ScopeEntries{{serve}, {"junk"}}, {"tool", true, {"serve"}}));
  EXPECT_FALSE(
      execute_allowed(ScopeEntries{{nlohmann::json{{"name", "tool"}, {"sidecar", "yes"}}}, {}},
                      {"tool", true, {}}));
}

}  // namespace
}  // namespace shell
