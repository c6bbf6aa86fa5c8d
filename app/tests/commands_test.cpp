// The page's commands through the dispatcher, against a registered AppState and a loopback
// backend.
#include "commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_harness.hpp"
#include "runtime/runtime.hpp"
#include "setup.hpp"
#include "testing/http_fixture.hpp"

namespace {

namespace asio = boost::asio;
using app_test::Answer;
using app_test::ReplyProbe;
using http_fixture::Reply;
using namespace std::chrono_literals;

// The status of the default view: nothing signed in, no account record, not paused.
constexpr const char* kSignedOut =
    R"({"signedIn":false,"walletAddress":null,"tier":null,"points":0,"jobsDone":0,"rank":null,"paused":false})";

TEST(StatusViewJson, WritesEverySevenKeysInOrder) {
  struct Case {
    app_lib::StatusView view;
    const char* json;
  };
  // Covers the default view, signed in with no record and paused, and a wallet text with a quote
  // next to the largest 64-bit points value, which must be written out exactly.
  const Case cases[] = {
      {{}, kSignedOut},
      {{true, {}, {}, 0, 0, {}, true},
       R"({"signedIn":true,"walletAddress":null,"tier":null,"points":0,"jobsDone":0,"rank":null,"paused":true})"},
      {{true, "0xab\"c", "gpu", 18446744073709551615u, 5, 1, false},
       R"({"signedIn":true,"walletAddress":"0xab\"c","tier":"gpu","points":18446744073709551615,"jobsDone":5,"rank":1,"paused":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_lib::write_status_view(c.view), c.json);
}

TEST(LeaderRowsJson, FourKeysInOrder) {
  // An empty list writes "[]"; a backslash in a wallet text is written as an escaped backslash.
  EXPECT_EQ(app_lib::write_leader_rows({}), "[]");
  EXPECT_EQ(app_lib::write_leader_rows({{1, "0xa", 30, 3}, {2, "0x\\b", 20, 2}}),
            R"([{"rank":1,"walletAddress":"0xa","points":30,"jobsDone":3},)"
            R"({"rank":2,"walletAddress":"0x\\b","points":20,"jobsDone":2}])");
}

// The loopback backend is declared first, so its URL exists when the constructor body builds the
// dispatcher. The runtime comes before app_, whose initializer needs its executor.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    app_lib::CommandOptions options = app_lib::CommandOptions::defaults();
    options.backend_url = backend_.url();
    dispatch_ = app_lib::make_command_dispatcher(std::move(options));
  }

  // Calls a command as the bridge does and waits for the page's answer.
  std::optional<Answer> call(const std::string& name, const shell::AppHandle& app) {
    ReplyProbe probe;
    shell::Invocation inv{name, nlohmann::json::object(), probe.reply(), app, "main"};
    // An unhandled name returns false and never answers, so the test fails here instead of waiting
    // out the bound.
    if (!dispatch_(std::move(inv))) {
      ADD_FAILURE() << name << " was not handled";
      return std::nullopt;
    }
    return probe.wait();
  }
  std::optional<Answer> call(const std::string& name) { return call(name, app_); }

  app_lib::AppState& state() { return app_.state<app_lib::AppState>(); }

  // Runs the coroutine on the runtime and blocks on its future; f is captured by reference, which
  // is sound because get waits until it finishes.
  template <class F>
  void with_state(F f) {
    asio::co_spawn(
        rt_.executor(), [&]() -> asio::awaitable<void> { co_await f(state()); }, asio::use_future)
        .get();
  }

  // Builds the status text straight from AppState, without the dispatcher, so the test can compare
  // it with what the page receives.
  std::string status_text() {
    return asio::co_spawn(
               rt_.executor(),
               [&]() -> asio::awaitable<std::string> {
                 co_return app_lib::write_status_view(co_await app_lib::get_status(state()));
               },
               asio::use_future)
        .get();
  }

  http_fixture::Server backend_;
  runtime::Runtime rt_{2};
  // The handle gets an AppState at once; a test that needs none creates its own bare handle.
  shell::AppHandle app_ = [this] {
    auto app = shell::AppHandle::create(rt_.executor());
    app.manage<app_lib::AppState>();
    return app;
  }();
  shell::CommandHandler dispatch_;
};

TEST_F(Commands, StatusBeforeAndAfterSignInAndWithAnAccountRecord) {
  EXPECT_EQ(status_text(), kSignedOut);
  auto answer = call("get_status");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, kSignedOut);  // the page sees the keys in their order

  // An empty token counts as signed in.
  with_state([](app_lib::AppState& s) -> asio::awaitable<void> {
    auto token = co_await s.session_token.lock();
    *token = "";
  });
  EXPECT_EQ(
      status_text(),
      R"({"signedIn":true,"walletAddress":null,"tier":null,"points":0,"jobsDone":0,"rank":null,"paused":false})");

  // Neither tier nor rank in the record: null for those two; vramGb and lastHeartbeat unseen.
  with_state([](app_lib::AppState& s) -> asio::awaitable<void> {
    auto me = co_await s.cached_me.lock();
    *me = core::backend::MeView{"0xw", std::nullopt, 12, 40, 4, std::nullopt, 1700000000};
  });
  EXPECT_EQ(
      status_text(),
      R"({"signedIn":true,"walletAddress":"0xw","tier":null,"points":40,"jobsDone":4,"rank":null,"paused":false})");
  answer = call("get_status");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, status_text());
  // Every status above came from state alone.
  EXPECT_EQ(backend_.request_count(), 0u);  // status never goes to the network
}

TEST_F(Commands, TogglePauseFlipsAndTheTrayFlipsTheSameFlag) {
  const auto toggle = [&] {
    auto a = call("toggle_pause");
    EXPECT_TRUE(a && a->ok);
    return a ? a->json : std::string();
  };
  // Each toggle answers the new value as JSON: the first turns pause on, the second off.
  EXPECT_EQ(toggle(), "true");
  EXPECT_EQ(toggle(), "false");
  EXPECT_FALSE(state().paused.load());

  // Signed out all along; a tray flip between two page flips.
  EXPECT_EQ(toggle(), "true");
  // The tray flips the same flag: page on, tray off, page on, tray off, so the final status shows
  // paused false.
  app_lib::handle_tray_menu_event(app_, "pause");
  EXPECT_FALSE(state().paused.load());
  EXPECT_EQ(toggle(), "true");
  app_lib::handle_tray_menu_event(app_, "pause");
  auto status = call("get_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value()["paused"], false);
  EXPECT_EQ(status->value()["signedIn"], false);
}

TEST_F(Commands, OnlyTheFourExactNamesAreHandled) {
  // Names that differ in case, in surrounding white space, in a prefix or by a line feed are all
  // refused, as are the empty name and a plugin command.
  for (const char* name : {"Get_status", "get_status ", " login", "TOGGLE_PAUSE", "getLeaderboard",
                           "", "plugin:app|version", "get_status\n"}) {
    ReplyProbe probe;
    EXPECT_FALSE(
        dispatch_(shell::Invocation{name, nlohmann::json::object(), probe.reply(), app_, "main"}))
        << '"' << name << '"';
  }
  // None of the refused variants of toggle_pause touched the flag.
  EXPECT_FALSE(state().paused.load());
}

TEST_F(Commands, WithoutAppStateTheShellsStateErrorIsReplied) {
  // No AppState is registered on this handle, so every state-bound command answers with the
  // shell's error, sent as a JSON string.
  const auto bare = shell::AppHandle::create(rt_.executor());
  for (const char* name : {"get_status", "toggle_pause", "login"}) {
    auto answer = call(name, bare);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value(), "state not managed: app_lib::AppState") << name;
  }
}

TEST_F(Commands, LeaderboardRowsKeepTheirOrderAndOnlyFourKeys) {
  // The first row carries an extra tier key and the second lists its keys in another order; the
  // output drops tier and fixes the key order.
  backend_.on(
      "GET", "/leaderboard",
      Reply::json(R"([{"rank":1,"walletAddress":"0xa","points":30,"jobsDone":3,"tier":"gpu"},)"
                  R"({"jobsDone":1,"points":9,"walletAddress":"0xb","rank":2}])"));
  auto rows =
      asio::co_spawn(rt_.executor(), app_lib::get_leaderboard(backend_.url()), asio::use_future)
          .get();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(app_lib::write_leader_rows(*rows),
            R"([{"rank":1,"walletAddress":"0xa","points":30,"jobsDone":3},)"
            R"({"rank":2,"walletAddress":"0xb","points":9,"jobsDone":1}])");

  auto answer = call("get_leaderboard");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  // The page's answer equals what the direct call serialized.
  EXPECT_EQ(answer->json, app_lib::write_leader_rows(*rows));
  // Public data: no session is sent.
  for (const auto& r : backend_.requests()) EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(Commands, LeaderboardFailuresReplyTheHttpText) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::string url = backend_.url() + "/leaderboard";
  const std::string undecodable = "http: error decoding response body for url (" + url + ")";
  // An empty list is fine. A 500 or a 404 reply gives the status text with the URL, and a missing
  // jobsDone, a negative rank and a fractional rank all give the same decoding error.
  const Case cases[] = {
      {Reply::json("[]"), ""},
      {Reply::with(500, "down"),
       "http: HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {Reply::with(404), "http: HTTP status client error (404 Not Found) for url (" + url + ")"},
      {Reply::json(R"([{"rank":1,"walletAddress":"0xa","points":30}])"), undecodable},
      {Reply::json(R"([{"rank":-1,"walletAddress":"0xa","points":30,"jobsDone":1}])"), undecodable},
      {Reply::json(R"([{"rank":1.5,"walletAddress":"0xa","points":30,"jobsDone":1}])"),
       undecodable},
  };
  for (const auto& c : cases) {
    // Each case installs its reply before its call.
    backend_.on("GET", "/leaderboard", c.reply);
    auto answer = call("get_leaderboard");
    ASSERT_TRUE(answer);
    if (c.error.empty()) {
      EXPECT_TRUE(answer->ok);
      EXPECT_EQ(answer->json, "[]");
    } else {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->value(), c.error);
    }
  }
}

TEST(LeaderboardTransport, AnUnreachableBackendIsAnHttpError) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    // The server is destroyed at the end of this block, so its port no longer accepts connections.
    http_fixture::Server gone;
    url = gone.url();
  }
  runtime::Runtime rt(1);
  auto rows = asio::co_spawn(rt.executor(), app_lib::get_leaderboard(url), asio::use_future).get();
  ASSERT_FALSE(rows);
  // A refused connection reads as a sending error for the full leaderboard URL.
  EXPECT_EQ(rows.error().to_string(),
            "http: error sending request for url (" + url + "/leaderboard)");
}

}  // namespace
