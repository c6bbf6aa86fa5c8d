// The login command end to end: the stand-in issuer, the stand-in browser as $BROWSER through
// xdg-open, a loopback backend, the session's keyring; and the client settings.
#include "login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <mutex>

#include "app_harness.hpp"
#include "commands.hpp"
#include "core/auth/secret_schema.hpp"
#include "core/settings/build_settings.hpp"
#include "gobj/handle.hpp"
#include "testing/issuer.hpp"
#include "worker_harness.hpp"

namespace {

using app_test::Answer;
using app_test::ReplyProbe;
using app_test::ScopedEnv;
using http_fixture::Reply;
using namespace std::chrono_literals;

// Each case sets or unsets both variables, takes the secret, then reads the settings. Unset or
// empty values fall back to the build's defaults. Surrounding spaces are kept as given. An id that
// is not valid UTF-8 falls back to the default id while the secret still comes from the
// environment.
TEST(ClientSettings, EachComesFromTheEnvironmentOrTheBuild) {
  const std::string id(core::settings::kDefaultClientId);
  const std::string secret(core::settings::kDefaultClientSecret);
  struct Case {
    std::optional<std::string> env_id;
    std::optional<std::string> env_secret;
    std::string id;
    std::string secret;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, id, secret},
      {"", "", id, secret},
      {"  spaced.apps  ", " s ", "  spaced.apps  ", " s "},
      {"env.apps", std::nullopt, "env.apps", secret},
      {std::nullopt, "env-secret", id, "env-secret"},
      {"bad\xFF", "ok", id, "ok"},  // not valid Unicode
  };
  for (const auto& c : cases) {
    ScopedEnv env_id("GOOGLE_CLIENT_ID", c.env_id);
    ScopedEnv env_secret("GOOGLE_CLIENT_SECRET", c.env_secret);
    // This must run before client_settings. The variable is already gone when client_settings
    // runs, yet the case's secret still comes back, so the taken value is kept inside app_lib.
    app_lib::take_client_secret_from_environment();
    // Taken: no longer in the environment, so that no child inherits it.
    EXPECT_EQ(std::getenv("GOOGLE_CLIENT_SECRET"), nullptr);
    const auto got = app_lib::client_settings();
    EXPECT_EQ(got.client_id, c.id) << c.env_id.value_or("(unset)");
    EXPECT_EQ(got.client_secret, c.secret) << c.env_secret.value_or("(unset)");
  }
}

// What the keyring holds for the session-token entry of `service`.
std::optional<std::string> keyring_token(const std::string& service) {
  using password_ptr = gobj::handle<gchar, secret_password_free>;
  // The error is collected but never inspected. A failed lookup and a missing entry both leave the
  // password null, and both map to nullopt.
  gobj::error_out error;
  const password_ptr value(secret_password_lookup_sync(core::auth::credential_schema(), nullptr,
                                                       error.out(), "service", service.c_str(),
                                                       "username", "session-token", nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

// The tag, the process id and the steady clock's tick count make a value unlikely to match one
// from a parallel test process or from an earlier call here. It is used both for keyring services
// and for session tokens.
std::string unique_token(const char* tag) {
  return fmt::format("{}-{}-{}", tag, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count());
}

// The platform's store, with the entry moved to a service of the test's own: other tests
// (run in parallel) write the application's entry in the same keyring.
class RedirectedStore final : public core::auth::CredentialStore {
 public:
  explicit RedirectedStore(std::string service) : service_(std::move(service)) {}
  // Records the requested service/user pair, then forwards with only the service replaced, so the
  // secret lands where keyring_token(service_) reads it. The mutex exists because asked() is read
  // from the test thread while this runs wherever the login command runs.
  std::expected<void, core::auth::CredentialError> set_secret(
      const core::auth::CredentialEntry& entry, std::string_view secret) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(entry.service + "/" + entry.user);
    }
    core::auth::CredentialEntry moved = entry;
    moved.service = service_;
    return inner_->set_secret(moved, secret);
  }
  // Returns a copy taken under the lock, so callers never see the vector change underneath them.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string service_;
  std::unique_ptr<core::auth::CredentialStore> inner_ = core::auth::platform_credential_store();
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

class Login : public ::testing::Test {
 protected:
  // The skip happens before anything is installed, so a skipped test leaves the global logger
  // untouched. The capture sink is appended to the default logger so tests can search every record
  // the command writes.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("GNOME_KEYRING_CONTROL"))
      GTEST_SKIP() << "needs a session bus with an unlocked keyring (scripts/with-keyring)";
    app_lib::install_logger();
    sink_ = std::make_shared<worker_test::CaptureSink>();
    spdlog::default_logger()->sinks().push_back(sink_);

    ollama_.on("GET", "/api/tags",
               Reply::json(R"({"models":[{"name":"llama3.2:1b","model":"llama3.2:1b"}]})"));
    // These are the backend routes a worker reaches. /work answers 204 so the worker finds no job
    // and goes on to wait.
    backend_.on("POST", "/providers/capability", Reply::with(200));
    backend_.on("POST", "/heartbeat", Reply::with(200));
    backend_.on("GET", "/work", Reply::with(204));
    backend_.on("GET", "/me", Reply::json(R"({"walletAddress":"0xw","points":1,"jobsDone":0})"));

    // Every URL points at local servers and the store at the redirecting one, so the application's
    // real keyring entry is never written. The 20 s callback timeout bounds how long sign-in waits
    // for the browser to follow the redirect.
    app_lib::CommandOptions options = app_lib::CommandOptions::defaults();
    options.backend_url = backend_.url();
    options.login.sign_in.issuer_url = issuer_.url();
    options.login.sign_in.callback_timeout = 20s;
    options.login.backend_url = backend_.url();
    options.login.worker.backend_url = backend_.url();
    options.login.worker.ollama_url = ollama_.url();
    options.login.store = &store_;
    dispatch_ = app_lib::make_command_dispatcher(std::move(options));
    // Commands read AppState, so it has to be registered before any call() is made.
    app_.manage<app_lib::AppState>();
  }
  // sink_ is set only after the skip check, so a skipped test has nothing to undo. Otherwise the
  // test's keyring entry is cleared by service, and the sink is removed from the shared default
  // logger.
  void TearDown() override {
    if (!sink_) return;
    gobj::error_out error;
    secret_password_clear_sync(core::auth::credential_schema(), nullptr, error.out(), "service",
                               service_.c_str(), nullptr);
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  // Dispatches with empty JSON arguments and the window label "main". The dispatcher returns false
  // if it does not accept the call. A missing reply yields nullopt.
  std::optional<Answer> call(const std::string& name) {
    ReplyProbe probe;
    EXPECT_TRUE(
        dispatch_(shell::Invocation{name, nlohmann::json::object(), probe.reply(), app_, "main"}));
    return probe.wait(120s);  // only a guard against a hang: a loaded tsan run is slow
  }
  // No reply, or anything other than signedIn true, counts as signed out.
  bool signed_in() {
    auto status = call("get_status");
    return status && status->value()["signedIn"] == true;
  }
  std::vector<http_fixture::RecordedRequest> requests_to(const std::string& path) {
    std::vector<http_fixture::RecordedRequest> out;
    for (const auto& r : backend_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Replacing the /auth route makes the next exchange return this session.
  void answer_auth_with(const std::string& session) {
    backend_.on("POST", "/auth", Reply::json(fmt::format(R"({{"session":"{}"}})", session)));
  }

  // xdg-open finds no desktop and goes by $BROWSER: the stand-in, which follows the redirect.
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv session_desktop_{"XDG_SESSION_DESKTOP", std::nullopt};
  ScopedEnv desktop_session_{"DESKTOP_SESSION", std::nullopt};
  ScopedEnv kde_{"KDE_FULL_SESSION", std::nullopt};
  ScopedEnv gnome_{"GNOME_DESKTOP_SESSION_ID", std::nullopt};
  // xdg-open substitutes the URL for %s when it falls back to $BROWSER.
  ScopedEnv browser_{"BROWSER", std::string(TESSELIN_STAND_IN_BROWSER) + " --detach %s"};
  testing_issuer::Issuer issuer_;
  // Member order matters here. issuer_ must exist before these two read its options, and
  // secret_taken_ must follow them, so the secret is taken while the variable holds the issuer's
  // value.
  ScopedEnv client_id_{"GOOGLE_CLIENT_ID", issuer_.options().client_id};
  ScopedEnv client_secret_{"GOOGLE_CLIENT_SECRET", issuer_.options().client_secret};
  // The comma expression only exists to run the take during member initialisation. The bool itself
  // is never read.
  bool secret_taken_ = (app_lib::take_client_secret_from_environment(), true);
  worker_test::FakeGpu gpu_{std::nullopt};

  http_fixture::Server backend_;
  http_fixture::Server ollama_;
  std::shared_ptr<worker_test::CaptureSink> sink_;
  // Declared before the runtime so that it outlives the workers parked in it.
  worker_test::RecordingSleeper sleeper_{0};
  runtime::Runtime rt_{2};
  // This must follow rt_, whose executor it uses.
  shell::AppHandle app_ = shell::AppHandle::create(rt_.executor());
  shell::CommandHandler dispatch_;
  const std::string service_ = unique_token("com.orvek.tesselin.test");
  // Constructed after service_, whose value it copies.
  RedirectedStore store_{service_};
  std::optional<std::string> stored_token() { return keyring_token(service_); }
};

TEST_F(Login, SignsInStoresTheTokenAndStartsAWorker) {
  const std::string token = unique_token("session");
  answer_auth_with(token);
  // Before the first login, get_status reports signed out.
  ASSERT_FALSE(signed_in());

  auto answer = call("login");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  // A successful login replies with JSON null.
  EXPECT_EQ(answer->json, "null");

  // The issuer's verified ID token went to the exchange.
  const auto auth = requests_to("/auth");
  ASSERT_EQ(auth.size(), 1u);
  const auto body = nlohmann::json::parse(auth[0].body);
  ASSERT_TRUE(body.contains("idToken"));
  const std::string id_token = body["idToken"].get<std::string>();
  // Two dots split the token into header, payload and signature.
  EXPECT_EQ(std::count(id_token.begin(), id_token.end(), '.'), 2);  // a compact JWS
  ASSERT_EQ(issuer_.token_requests().size(), 1u);

  EXPECT_EQ(stored_token(), token);
  // The store was asked once, for the application's own entry; the redirect to service_ happens
  // only inside RedirectedStore.
  EXPECT_THAT(store_.asked(), ::testing::ElementsAre("com.orvek.tesselin/session-token"));
  EXPECT_TRUE(signed_in());
  // The worker's first request at the backend carries the new session.
  ASSERT_TRUE(backend_.wait_for_requests(2));
  const auto capability = requests_to("/providers/capability");
  ASSERT_FALSE(capability.empty());
  EXPECT_EQ(capability[0].header("Authorization"), "Bearer " + token);
  // One recorded sleep shows the worker reached its wait.
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));

  // Neither the session nor the client's secret reaches the log.
  for (const auto& rec : sink_->records()) {
    // Every captured record is searched, including those from the worker's requests.
    EXPECT_EQ(rec.message.find(token), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find(issuer_.options().client_secret), std::string::npos) << rec.message;
  }

  // A second sign-in in the same run replaces the token everywhere and starts another worker.
  const std::string second = unique_token("second");
  answer_auth_with(second);
  answer = call("login");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
  // The keyring entry is overwritten, not added beside the first.
  EXPECT_EQ(stored_token(), second);
  // The second worker may already be parked by now, so wait for its request, not for a count.
  const auto bearer = [&](const std::string& t) {
    const auto again = requests_to("/providers/capability");
    return std::any_of(again.begin(), again.end(),
                       [&](const auto& r) { return r.header("Authorization") == "Bearer " + t; });
  };
  EXPECT_TRUE(app_test::pump_until([&] { return bearer(second); }, 10s));
  // Both workers parked at a wait: no request in flight when the test ends.
  EXPECT_TRUE(sleeper_.wait_for_sleeps(2));
}

// An empty string from /auth is stored as is, counts as signed in, and still starts a worker.
TEST_F(Login, AnEmptySessionIsStillASession) {
  answer_auth_with("");
  auto answer = call("login");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(stored_token(), "");
  EXPECT_TRUE(signed_in());
  ASSERT_TRUE(
      app_test::pump_until([&] { return !requests_to("/providers/capability").empty(); }, 10s));
  EXPECT_TRUE(sleeper_.wait_for_sleeps(1));
}

// The cases run in order and share the fixture, so each arrange undoes what the previous one set:
// the issuer's fault and the /auth route.
TEST_F(Login, EachFailedStepRepliesItsTextAndLeavesTheUserSignedOut) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reply;
  };
  // The token is long enough that the store refuses it. The expected reply is the store's error
  // text, passed through unchanged.
  const std::string too_long(1281, 'a');
  const Case cases[] = {
      {"consent refused",
       [&] {
         issuer_.set_fault(testing_issuer::Fault::ErrorRedirect);
         issuer_.set_error_value("access_denied");
         // /auth still answers, so the failure can only come from the issuer's error redirect.
         answer_auth_with(unique_token("unused"));
       },
       "auth: provider error: access_denied"},
      {"exchange refused",
       [&] {
         issuer_.set_fault(testing_issuer::Fault::None);
         backend_.on("POST", "/auth", Reply::with(401, "no"));
       },
       "auth: POST /auth: 401 Unauthorized"},
      {"token too long to store",
       [&] {
         issuer_.set_fault(testing_issuer::Fault::None);
         answer_auth_with(too_long);
       },
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
  };
  // Whatever the keyring held before the cases ran must be unchanged after each failure.
  const auto before = stored_token();
  for (const auto& c : cases) {
    c.arrange();
    auto answer = call("login");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_FALSE(answer->ok) << c.name;
    EXPECT_EQ(answer->value(), c.reply) << c.name;
    EXPECT_FALSE(signed_in()) << c.name;
    EXPECT_EQ(stored_token(), before) << c.name;
  }
  // No worker ever started.
  EXPECT_TRUE(requests_to("/providers/capability").empty());
  // An empty list of waits shows no worker ever reached its loop.
  EXPECT_TRUE(sleeper_.waits().empty());
}

}  // namespace
