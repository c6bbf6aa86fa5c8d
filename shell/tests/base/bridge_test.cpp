/*
 * Tests the invoke bridge's parts on their own: JSON message parsing with a size bound, origin
 * comparison of URLs, the one-shot Reply that hands its answer to a sink, and the Router that
 * sends each command to a built-in or to the application handler, or refuses it. Settled records
 * what a Reply sink receives. It takes a mutex because answers may be produced on other threads.
 * pump_until spins the default GLib main context so that replies posted to the main thread get
 * delivered. Tests that build Reply objects first mark the test thread as the main thread in
 * SetUp.
 */
#include "base/bridge.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/main_thread.hpp"

namespace {

using shell::Invocation;
using shell::Reply;
using shell::detail::Router;

// Records every settlement a sink receives, with the thread it arrived on, so tests can check both
// how many answers came and where they were delivered.
struct Settled {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> answers;
  std::vector<std::thread::id> threads;
  // The callback captures this, so the Settled must outlive every Reply that holds the sink; each
  // call appends under the mutex.
  Reply::Sink sink() {
    return [this](bool ok, std::string json) {
      std::lock_guard lock(mutex);
      answers.emplace_back(ok, std::move(json));
      threads.push_back(std::this_thread::get_id());
    };
  }
  // Reads under the lock because another thread may still be appending.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

// Runs non-blocking iterations of the default GLib context until done() holds, and gives up after
// five seconds. It returns false on timeout so callers can assert instead of hanging. The 1 ms
// sleep keeps the loop from spinning when no source is ready.
bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BridgeMessage, ReadsCommandAndArguments) {
  struct Case {
    const char* text;
    bool ok;
    const char* cmd;
    const char* args;
  };
  // A missing or null args becomes an empty object and an array is kept as it is; unknown keys
  // such as options are ignored. An empty or non-string cmd, a missing cmd, a top-level array,
  // truncated JSON and empty text are all refused.
  const Case cases[] = {
      {R"({"cmd":"get_status","args":{"a":1},"options":null})", true, "get_status", R"({"a":1})"},
      {R"({"cmd":"get_status"})", true, "get_status", "{}"},
      {R"({"cmd":"x","args":null})", true, "x", "{}"},
      {R"({"cmd":"x","args":[1,2]})", true, "x", "[1,2]"},
      {R"({"cmd":""})", false, "", ""},
      {R"({"cmd":5})", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"(["get_status"])", false, "", ""},
      {R"({"cmd":"x")", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = shell::detail::parse_bridge_message(c.text);
    ASSERT_EQ(message.has_value(), c.ok);
    // A refused text carries an error instead of a message, so there are no fields to compare.
    if (!c.ok) continue;
    EXPECT_EQ(message->cmd, c.cmd);
    EXPECT_EQ(message->args, nlohmann::json::parse(c.args));
  }
}

TEST(BridgeMessage, AMessageOverTheBoundIsRefusedUnparsed) {
  using shell::detail::kMaxBridgeMessageBytes;
  // Valid messages of exactly the bound and one byte over it.
  const std::string head = R"({"cmd":"x","args":")", tail = R"("})";
  // at_bound is head plus padding plus tail, exactly kMaxBridgeMessageBytes long; over adds one
  // more 'a', so only the length separates the two.
  const std::string at_bound =
      head + std::string(kMaxBridgeMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_bound.size(), kMaxBridgeMessageBytes);
  EXPECT_TRUE(shell::detail::parse_bridge_message(at_bound));
  const std::string over =
      head + std::string(kMaxBridgeMessageBytes - head.size() - tail.size() + 1, 'a') + tail;
  auto refused = shell::detail::parse_bridge_message(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shell::detail::bridge_message_too_large());
  // Not parsed: text that is no JSON at all gets the same answer, not a parse error.
  auto garbage = shell::detail::parse_bridge_message(std::string(64 * 1024 * 1024, '['));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), shell::detail::bridge_message_too_large());
}

TEST(BridgeOrigin, ComparesSchemeHostAndPort) {
  // origin_of reduces a URL to scheme, host and port. In the cases below, scheme and host compare
  // without regard to case, and path, query and fragment are ignored.
  auto own = shell::detail::origin_of("app://localhost/");
  ASSERT_TRUE(own);
  struct Case {
    const char* url;
    bool same;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true}, {"app://localhost/assets/x.js?v=1#top", true},
      {"APP://LOCALHOST/", true},           {"app://evil.example/", false},
      {"http://localhost/", false},         {"app://localhost:8080/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto origin = shell::detail::origin_of(c.url);
    ASSERT_TRUE(origin);
    EXPECT_EQ(*origin == *own, c.same);
  }
  // An explicit default port 80 for http equals no port, while any other port differs; a URL
  // without a host such as about:blank yields no origin.
  EXPECT_EQ(shell::detail::origin_of("http://localhost:80/a"),
            shell::detail::origin_of("http://localhost/"));
  EXPECT_NE(shell::detail::origin_of("http://localhost:1420/"),
            shell::detail::origin_of("http://localhost/"));
  EXPECT_FALSE(shell::detail::origin_of("about:blank"));
}

class ReplyTest : public ::testing::Test {
 protected:
  // Marks the test thread as the main thread, where Reply delivers its answers.
  void SetUp() override { shell::main_thread::set_current(); }
  Settled settled;
};

// Only the first resolve or reject takes effect and later calls are dropped. The value is
// serialised compactly, and nlohmann::json objects keep their keys sorted, so a comes before b.
TEST_F(ReplyTest, SettlesOnceWithCompactJson) {
  Reply reply(settled.sink());
  reply.resolve(nlohmann::json{{"b", 1}, {"a", nullptr}});
  reply.reject("late");
  reply.resolve(2);
  EXPECT_TRUE(reply.settled());
  ASSERT_EQ(settled.count(), 1u);
  EXPECT_EQ(settled.answers[0], (std::pair<bool, std::string>{true, R"({"a":null,"b":1})"}));
}

// resolve_json passes the text through as written, so the b-then-a key order survives; the second
// call is ignored like any later settlement.
TEST_F(ReplyTest, WrittenJsonGoesOutUnchangedKeyOrderIncluded) {
  Reply reply(settled.sink());
  reply.resolve_json(R"({"b":1,"a":null})");
  reply.resolve_json("2");
  ASSERT_EQ(settled.count(), 1u);
  EXPECT_EQ(settled.answers[0], (std::pair<bool, std::string>{true, R"({"b":1,"a":null})"}));
}

// A byte that is not valid UTF-8 is replaced inside the quoted JSON string instead of making the
// serialiser throw.
TEST_F(ReplyTest, InvalidUtf8InAReplyIsReplacedNotThrown) {
  Reply reply(settled.sink());
  reply.reject(std::string("bad \xff byte"));
  ASSERT_EQ(settled.count(), 1u);
  EXPECT_EQ(settled.answers[0].second, "\"bad \xEF\xBF\xBD byte\"");
}

// The lambda copies the Reply, and the copies share one settlement. Resolving on another thread
// does not call the sink there: the count is still zero after join, and only pumping the main
// context delivers the answer, on the test thread.
TEST_F(ReplyTest, AnswersFromOtherThreadsArriveOnTheMainThread) {
  Reply reply(settled.sink());
  std::thread([reply] { reply.resolve(true); }).join();
  EXPECT_EQ(settled.count(), 0u);
  ASSERT_TRUE(pump_until([&] { return settled.count() == 1; }));
  EXPECT_EQ(settled.threads[0], std::this_thread::get_id());
  EXPECT_EQ(settled.answers[0].second, "true");
}

// Destroying the only Reply unsettled rejects it with a fixed message, right away on this thread
// without pumping.
TEST_F(ReplyTest, ACallDroppedUnansweredIsRejected) {
  { Reply reply(settled.sink()); }
  ASSERT_EQ(settled.count(), 1u);
  EXPECT_EQ(settled.answers[0], (std::pair<bool, std::string>{false, "\"command gave no reply\""}));
}

// The router: which calls reach a built-in, which reach the application, which are refused.
class RouterTest : public ::testing::Test {
 protected:
  // Grants two built-in keys to a grant that lists only the main window; every other built-in key
  // stays ungranted.
  void SetUp() override {
    shell::main_thread::set_current();
    shell::CommandGrant main_only{{"main"}, {}, {}, std::nullopt};
    access.allowed["plugin:app|version"] = {main_only};
    access.allowed["plugin:app|unimplemented"] = {main_only};
  }

  // Routes one call and returns (ok, json) of its answer.
  std::pair<bool, std::string> call(const Router& router, std::string cmd,
                                    std::string window = "main") {
    // Each call gets a fresh Settled and waits up to five seconds for one answer. at(0) throws if
    // none came, which gtest reports as a failure.
    Settled settled;
    router.route(Invocation{std::move(cmd), nlohmann::json::object(), Reply(settled.sink()), app,
                            std::move(window)});
    EXPECT_TRUE(pump_until([&] { return settled.count() == 1; }));
    return settled.answers.at(0);
  }

  // A one-thread pool supplies the executor for AppHandle tasks. It is declared before app, so it
  // is built first and destroyed after it.
  boost::asio::thread_pool pool{1};
  shell::AppHandle app = shell::AppHandle::create(pool.get_executor());
  shell::AccessTable access;
  std::vector<std::string> handled_by_app;
  std::vector<std::string> ran_builtins;
};

TEST_F(RouterTest, RoutesByNameAndAccess) {
  // The handler records every name it sees and claims only get_status; returning false makes the
  // router answer not found.
  Router router(access, [this](const Invocation& inv) {
    handled_by_app.push_back(inv.command);
    if (inv.command != "get_status") return false;
    inv.reply.resolve("status");
    return true;
  });
  auto builtin = [this](const std::string& name) {
    return [this, name](Invocation& inv, const shell::Granted&) {
      ran_builtins.push_back(name);
      inv.reply.resolve(name);
    };
  };
  router.add_builtin("plugin:app|version", builtin("version"));
  router.add_builtin("plugin:window|close", builtin("close"));  // registered but never granted

  struct Case {
    const char* cmd;
    const char* window;
    bool ok;
    const char* answer_contains;
  };
  // Names match exactly, so case and a trailing space matter. A plugin key needs both a registered
  // built-in and a grant for the calling window. A granted key with no built-in gives not found,
  // while ungranted or unknown keys give not allowed.
  const Case cases[] = {
      {"get_status", "main", true, "status"},
      {"Get_status", "main", false, "command Get_status not found"},
      {"get_status ", "main", false, "not found"},
      {"plugin:app|version", "main", true, "version"},
      {"plugin:app|version", "other", false, "not allowed"},
      {"plugin:window|close", "main", false, "not allowed"},
      {"plugin:shell|open", "main", false, "not allowed"},
      {"plugin:app|unimplemented", "main", false, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " from " + c.window);
    auto [ok, json] = call(router, c.cmd, c.window);
    EXPECT_EQ(ok, c.ok);
    EXPECT_THAT(json, ::testing::HasSubstr(c.answer_contains));
  }
  // Refused built-ins never ran, and built-in keys never reached the application.
  EXPECT_THAT(ran_builtins, ::testing::ElementsAre("version"));
  EXPECT_THAT(handled_by_app, ::testing::ElementsAre("get_status", "Get_status", "get_status "));
}

TEST_F(RouterTest, WithoutAHandlerEveryOwnCommandIsNotFound) {
  // With a null handler, any name that is not a built-in key is answered not found, with the name
  // inside the JSON string.
  Router router(access, nullptr);
  auto [ok, json] = call(router, "login");
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, "\"command login not found\"");
}

TEST_F(RouterTest, AHandlerMayAnswerLaterFromAnotherThread) {
  std::thread worker;
  // Returning true leaves the answer to the captured Reply copy. The worker resolves it later, and
  // call() pumps the main context until it arrives; the join waits until after that.
  Router router(access, [&](const Invocation& inv) {
    worker = std::thread([reply = inv.reply] { reply.resolve(42); });
    return true;
  });
  auto answer = call(router, "slow");
  worker.join();
  EXPECT_EQ(answer, (std::pair<bool, std::string>{true, "42"}));
}

}  // namespace
