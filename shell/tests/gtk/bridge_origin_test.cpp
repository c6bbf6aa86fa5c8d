// The invoke bridge belongs to the application's own page: the view stays on its origin, frames
// and pages of other origins get no bridge, the bridge's token cannot be read by page script,
// and oversized messages are refused before they are read.
#include "shell/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "test_app.hpp"

namespace {

using shell_test::pump_until;
using shell_test::TestApp;
using ::testing::HasSubstr;

// A page of another origin on loopback, counting what it was asked for.
class ForeignSite {
 public:
  ForeignSite() {
    server_.set_tcp_nodelay(true);
    server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("<!doctype html><title>foreign</title><p>elsewhere</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/page") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

shell::Builder with_commands(std::atomic<int>* toggles) {
  shell::Builder builder;
  builder.invoke_handler([toggles](const shell::Invocation& inv) {
    if (inv.command == "echo") {
      inv.reply.resolve(inv.args);
      return true;
    }
    if (inv.command == "toggle_pause") {
      ++*toggles;
      inv.reply.resolve(true);
      return true;
    }
    return false;
  });
  return builder;
}

class BridgeOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_page());
  }
  // Gives a refused navigation the time an allowed one would take to reach the server.
  void settle() {
    pump_until([&] { return site.requests > 0; }, std::chrono::milliseconds(1500));
  }
  std::string location() {
    auto here = app.eval_sync("return location.href;");
    return here && here->value.is_string() ? here->value.get<std::string>() : "";
  }

  ForeignSite site;
  std::atomic<int> toggles{0};
  TestApp app{with_commands(&toggles)};
};

TEST_F(BridgeOrigin, TheViewDoesNotNavigateToAnotherOrigin) {
  struct Case {
    const char* what;
    std::function<void()> go;
  };
  const std::string foreign = site.url();
  const Case cases[] = {
      // Deferred, so that the script's own answer comes back before any navigation.
      {"page script sets location",
       [&] {
         (void)app.eval_sync(
             "setTimeout(() => { location.href = " + nlohmann::json(foreign).dump() + "; }, 0);");
       }},
      {"page script follows a link",
       [&] {
         (void)app.eval_sync(
             "const a = document.createElement('a'); a.href = " + nlohmann::json(foreign).dump() +
             "; document.body.appendChild(a); setTimeout(() => a.click(), 0);");
       }},
      {"page script opens a window",
       [&] { (void)app.eval_sync("window.open(" + nlohmann::json(foreign).dump() + ");"); }},
      {"a load from outside the page",
       [&] { webkit_web_view_load_uri(app.view(), foreign.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.go();
    settle();
    EXPECT_EQ(site.requests, 0);
    EXPECT_EQ(location(), "shelltest://localhost/index.html");
  }
  // The own origin stays open to the view.
  (void)app.eval_sync("location.href = '/index.html?again';");
  EXPECT_TRUE(pump_until([&] { return location() == "shelltest://localhost/index.html?again"; }));
}

TEST_F(BridgeOrigin, FramesOtherThanTheOwnTopFrameCannotInvoke) {
  // A frame of another origin is not loaded at all.
  auto added = app.eval_sync("const f = document.createElement('iframe'); f.src = " +
                             nlohmann::json(site.url("/frame")).dump() +
                             "; document.body.appendChild(f); return true;");
  ASSERT_TRUE(added && added->ok);
  settle();
  EXPECT_EQ(site.requests, 0);

  // A frame of an opaque origin, made by the page, finds no bridge, and the message handler
  // refuses what it posts there directly.
  auto got = app.eval_sync(R"JS(
    const answer = new Promise(resolve => window.addEventListener('message', e => resolve(e.data)));
    const f = document.createElement('iframe');
    f.sandbox = 'allow-scripts';
    f.srcdoc = `<script>
      (async () => {
        const bridge = typeof window.__SHELLTEST__;
        let raw;
        try {
          raw = await window.webkit.messageHandlers.__shell_invoke.postMessage(
              JSON.stringify({cmd: 'toggle_pause', args: {}, token: 'guessed'}));
        } catch (e) { raw = JSON.stringify({ok: false, error: String(e)}); }
        parent.postMessage({bridge, raw}, '*');
      })();
    </script>`;
    document.body.appendChild(f);
    return await answer;
  )JS");
  ASSERT_TRUE(got && got->ok) << (got ? got->value.dump() : "");
  EXPECT_EQ(got->value["bridge"], "undefined");
  auto raw = nlohmann::json::parse(got->value["raw"].get<std::string>());
  EXPECT_EQ(raw["ok"], false);
  EXPECT_THAT(raw["error"].dump(), HasSubstr("refused"));
  EXPECT_EQ(toggles, 0);
}

TEST_F(BridgeOrigin, PageScriptCannotReadTheToken) {
  // Everything a page can wrap before it calls invoke: none of it sees the token.
  auto got = app.eval_sync(R"JS(
    const seen = [];
    const stringify = JSON.stringify;
    JSON.stringify = function (v) { seen.push(stringify(v)); return stringify.apply(this, arguments); };
    Object.prototype.toJSON = function () { seen.push(Object.keys(this).join()); return this; };
    const handler = window.webkit.messageHandlers.__shell_invoke;
    const post = handler.postMessage;
    handler.postMessage = function (m) { seen.push(m); return post.apply(this, arguments); };
    let value;
    try {
      value = await window.__SHELLTEST__.invoke('echo', {a: 1});
    } finally {
      JSON.stringify = stringify;
      delete Object.prototype.toJSON;
      handler.postMessage = post;
    }
    return {value, seen: seen.join('|')};
  )JS");
  ASSERT_TRUE(got && got->ok) << (got ? got->value.dump() : "");
  EXPECT_EQ(got->value["value"], (nlohmann::json{{"a", 1}}));
  EXPECT_THAT(got->value["seen"].get<std::string>(), ::testing::Not(HasSubstr("token")));
}

TEST_F(BridgeOrigin, MessagesWithoutTheTokenAreRefused) {
  auto got = app.eval_sync(
      "const raw = await window.webkit.messageHandlers.__shell_invoke.postMessage("
      "  JSON.stringify({cmd: 'toggle_pause', args: {}}));"
      "return JSON.parse(raw);");
  ASSERT_TRUE(got && got->ok);
  EXPECT_EQ(got->value["ok"], false);
  EXPECT_THAT(got->value["error"].get<std::string>(), HasSubstr("refused"));
  EXPECT_EQ(toggles, 0);
}

TEST_F(BridgeOrigin, OversizedMessagesAreRefusedBeforeTheyAreRead) {
  const std::string too_large = shell::detail::bridge_message_too_large();
  // Through the bridge: refused in the page already.
  auto big = app.invoke("echo", "{big: 'x'.repeat(2 * 1024 * 1024)}");
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.value, too_large);
  // Straight to the handler: refused for its size, not for its missing token, so it was not
  // parsed to find one.
  auto raw = app.eval_sync(
      "const raw = await window.webkit.messageHandlers.__shell_invoke.postMessage("
      "  JSON.stringify({cmd: 'echo', args: {big: 'x'.repeat(2 * 1024 * 1024)}}));"
      "return JSON.parse(raw);");
  ASSERT_TRUE(raw && raw->ok);
  EXPECT_EQ(raw->value["ok"], false);
  EXPECT_EQ(raw->value["error"], too_large);
  // A message of ordinary size still goes through.
  auto small = app.invoke("echo", "{small: 'x'.repeat(1000)}");
  EXPECT_TRUE(small.ok);
}

}  // namespace
