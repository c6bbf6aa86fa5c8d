// The app under a real display: window, page from the asset table, invoke bridge, built-ins,
// window and run events. Run under scripts/with-desktop (their launcher under ctest).
#include "shell/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test_app.hpp"

namespace {

using shell_test::pump_until;
using shell_test::Settled;
using shell_test::TestApp;
using ::testing::HasSubstr;

// Every AppTest uses this handler. echo resolves with the arguments, fail rejects, later answers
// from a task on the app's runtime, and any other name returns false so the router reports it not
// found.
shell::Builder builder_with_commands() {
  shell::Builder builder;
  builder.plugin_process_launch().invoke_handler([](const shell::Invocation& inv) {
    if (inv.command == "echo") {
      inv.reply.resolve(inv.args);
      return true;
    }
    if (inv.command == "fail") {
      inv.reply.reject("it failed");
      return true;
    }
    if (inv.command == "later") {
      // Answered from a runtime task, as the application's commands are.
      inv.app.spawn([](shell::Reply reply) -> boost::asio::awaitable<void> {
        reply.resolve("from a task");
        co_return;
      }(inv.reply));
      return true;
    }
    return false;
  });
  return builder;
}

TEST(OwnNames, SchemeAndGlobalObjectComeFromTheProductName) {
  struct Case {
    const char* product;
    const char* scheme;
    const char* global;
  };
  // The scheme keeps lowercase letters, digits, dots and hyphens and drops the rest, and becomes
  // app if empty or if it would start with a digit. The global object puts the uppercased letters
  // and digits between double underscores.
  const Case cases[] = {
      {"tesselin", "tesselin", "__TESSELIN__"},
      {"My App", "myapp", "__MYAPP__"},
      {"app-2.0", "app-2.0", "__APP20__"},
      {"2fast", "app", "__2FAST__"},
      {"", "app", "__APP__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_EQ(shell::detail::scheme_for(c.product), c.scheme);
    EXPECT_EQ(shell::detail::global_object_for(c.product), c.global);
  }
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both steps are asserted, so a failed start ends the test before anything uses the window.
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_page());
  }
  TestApp app{builder_with_commands()};
};

TEST_F(AppTest, ThePageComesFromTheAssetTable) {
  auto page = app.eval_sync(
      "return {title: document.title, module: window.moduleRan === true, origin: location.origin,"
      " url: location.href};");
  ASSERT_TRUE(page && page->ok);
  EXPECT_EQ(page->value["title"], "from table");
  EXPECT_EQ(page->value["module"], true);  // module scripts load from the own scheme
  EXPECT_EQ(page->value["url"], "shelltest://localhost/index.html");

  // The unknown path is answered with the page text, so missing assets fall back to the page.
  auto fetched = app.eval_sync(
      "const a = await fetch('/assets/app.js');"
      "const b = await fetch('/no/such/file');"
      "return {type: a.headers.get('content-type'), js: await a.text(), fallback: await "
      "b.text()};");
  ASSERT_TRUE(fetched && fetched->ok) << (fetched ? fetched->value.dump() : "");
  EXPECT_THAT(fetched->value["type"].get<std::string>(), HasSubstr("text/javascript"));
  EXPECT_EQ(fetched->value["js"], shell_test::kScript);
  EXPECT_EQ(fetched->value["fallback"], shell_test::kPage);
}

TEST_F(AppTest, TheWindowIsTheConfiguredOne) {
  EXPECT_STREQ(gtk_window_get_title(app.window()), "Shell Test");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app.window())));
  int width = 0, height = 0;
  gtk_window_get_default_size(app.window(), &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_TRUE(app.handle().get_window("main"));
}

TEST_F(AppTest, CommandsOfTheApplicationAnswerThePage) {
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    nlohmann::json value;
  };
  // An args of undefined arrives as an empty object; the last two cases show that names are
  // matched exactly.
  const Case cases[] = {
      {"echo", R"({"a": [1, "two", null]})", true, {{"a", {1, "two", nullptr}}}},
      {"echo", "undefined", true, nlohmann::json::object()},
      {"fail", "{}", false, "it failed"},
      {"later", "{}", true, "from a task"},
      {"nope", "{}", false, "command nope not found"},
      {"Echo", "{}", false, "command Echo not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Settled got = app.invoke(c.cmd, c.args);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST_F(AppTest, OverlappingCallsEachGetTheirOwnAnswer) {
  // Twenty calls are in flight at once. Each promise must resolve with its own i, in order, which
  // shows each answer is matched to its call and not to the order of arrival.
  auto got = app.eval_sync(
      "const calls = [];"
      "for (let i = 0; i < 20; i++) calls.push(window.__SHELLTEST__.invoke('echo', {i}));"
      "return (await Promise.all(calls)).map(r => r.i);");
  ASSERT_TRUE(got && got->ok);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(got->value.get<std::vector<int>>(), expected);
}

TEST_F(AppTest, BuiltInCommandsPassTheAccessTable) {
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    const char* contains;  // in the answer's JSON text
  };
  const Case cases[] = {
      {"plugin:app|version", "{}", true, "1.2.3"},
      {"plugin:window|title", "{}", true, "Shell Test"},
      {"plugin:webview|internal_toggle_devtools", "{}", true, "null"},
      {"plugin:app|name", "{}", false, "not allowed"},  // exists, but this table grants no name
      {"plugin:window|close", "{}", false, "not allowed"},
      {"plugin:window|set_title", R"({"value": "x"})", false, "not allowed"},
      {"plugin:shell|open", R"({"path": "/"})", false, "not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Settled got = app.invoke(c.cmd, c.args);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_THAT(got.value.dump(), HasSubstr(c.contains));
  }
  // The refused set_title changed nothing.
  EXPECT_STREQ(gtk_window_get_title(app.window()), "Shell Test");
}

TEST_F(AppTest, ExecuteRunsOnlyWithinItsScope) {
  // Here execute is granted only for the sidecar with exactly the arguments args and serve. The
  // answer carries the exit code and the collected output.
  Settled ran = app.invoke("plugin:shell|execute",
                           R"({"program": "binaries/shell_standin", "args": ["args", "serve"],)"
                           R"( "options": {"sidecar": true}})");
  ASSERT_TRUE(ran.ok) << ran.value.dump();
  EXPECT_EQ(ran.value["code"], 0);
  EXPECT_EQ(ran.value["stdout"], "serve\n");

  struct Case {
    const char* args;
  };
  // Each call differs from the allowed one in a single way: an argument missing, added or changed,
  // no sidecar option, another program, or a program that is not a string.
  const Case refused[] = {
      {R"({"program": "binaries/shell_standin", "args": ["args"], "options": {"sidecar": true}})"},
      {R"({"program": "binaries/shell_standin", "args": ["args", "serve", "x"], "options": {"sidecar": true}})"},
      {R"({"program": "binaries/shell_standin", "args": ["args", "other"], "options": {"sidecar": true}})"},
      {R"({"program": "binaries/shell_standin", "args": ["args", "serve"]})"},
      {R"({"program": "sh", "args": ["-c", "touch /tmp/x"], "options": {"sidecar": true}})"},
      {R"({"program": 5})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    Settled got = app.invoke("plugin:shell|execute", c.args);
    EXPECT_FALSE(got.ok);
  }
}

TEST_F(AppTest, MessagesWithoutTheBridgeTokenAreRefused) {
  // A frame that talks to the message handler directly, without the bridge script's token.
  auto got = app.eval_sync(
      "const raw = await window.webkit.messageHandlers.__shell_invoke.postMessage("
      "  JSON.stringify({cmd: 'echo', args: {}}));"
      "return JSON.parse(raw);");
  ASSERT_TRUE(got && got->ok);
  // The reply is a JSON text whose ok field is false and whose error mentions the refusal; the
  // echo handler never answers it.
  EXPECT_EQ(got->value["ok"], false);
  EXPECT_THAT(got->value["error"].get<std::string>(), HasSubstr("refused"));
}

}  // namespace

#include <httplib.h>

namespace {

// Serves one page from a local httplib server and points the config at it with use_dev_server. The
// page must then load from there, and the bridge must still answer. The inner scope destroys the
// app before the server stops, and stop lets listen_after_bind return so that join can finish.
TEST(DevServer, ThePageAndItsBridgeComeFromTheDevelopmentServer) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>from dev server</title>", "text/html");
  });
  // A port above 0 means the server bound to a free port on the loopback address.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  auto context = shell_test::test_context();
  context.config.web.use_dev_server = true;
  auto url = shell::parse_url("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(url);
  context.config.web.dev_url = *url;
  {
    TestApp app(builder_with_commands(), std::move(context));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_page());
    auto title = app.eval_sync("return document.title;");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->value, "from dev server");
    Settled echoed = app.invoke("echo", R"({"dev": true})");
    EXPECT_TRUE(echoed.ok);
    EXPECT_EQ(echoed.value, (nlohmann::json{{"dev", true}}));
  }
  server.stop();
  serving.join();
}

}  // namespace
