#include "worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/digest.hpp"
#include "worker_harness.hpp"

namespace {

using namespace worker_test;
using http_fixture::Reply;
using http_fixture::Server;

// This tags reply lists llama3.2:1b, so the model counts as present and no pull is made.
const char* kTags = R"({"models":[{"name":"llama3.2:1b","model":"llama3.2:1b"}]})";
// The /me reply. After a refresh it is cached in AppState, and IdlePass reads it back from there.
const char* kMe = R"({"walletAddress":"0xabc","tier":"cpu","points":7,"jobsDone":2,"rank":3})";

// The hash defaults to the SHA-256 hex of the input; passing one in lets a test force a mismatch.
// Input and model are inserted unescaped, so they must not contain quotes or backslashes.
std::string work_json(std::uint64_t id, const std::string& model, const std::string& input,
                      std::string hash = {}) {
  if (hash.empty()) hash = core::sha256_hex(input);
  return fmt::format(R"({{"taskId":{},"model":"{}","input":"{}","inputHash":"{}"}})", id, model,
                     input, hash);
}

class WorkerTest : public ::testing::Test {
 protected:
  // Default replies: /work answers 204, meaning no job is on offer, and every other route answers
  // with success.
  void SetUp() override {
    app_lib::install_logger();
    sink_ = std::make_shared<CaptureSink>();
    spdlog::default_logger()->sinks().push_back(sink_);
    ollama_.on("GET", "/api/tags", Reply::json(kTags));
    backend_.on("POST", "/providers/capability", Reply::with(200));
    backend_.on("POST", "/heartbeat", Reply::with(200));
    backend_.on("GET", "/me", Reply::json(kMe));
    backend_.on("GET", "/work", Reply::with(204));
    app_.manage<app_lib::AppState>();
  }
  // Detaches this test's sink from the shared default logger so that later tests do not write into
  // it.
  void TearDown() override {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  app_lib::AppState& state() { return app_.state<app_lib::AppState>(); }

  // The token slot's lock is awaited, so it is set from a coroutine on the runtime while this
  // thread blocks on the future.
  void set_token(const std::optional<std::string>& token) {
    auto fut = asio::co_spawn(
        rt_.executor(),
        [this, token]() -> asio::awaitable<void> {
          auto slot = co_await state().session_token.lock();
          *slot = token;
        },
        asio::use_future);
    fut.get();
  }

  // Returns a copy of the cached /me record, taken under the same awaited lock.
  std::optional<core::backend::MeView> cached_me() {
    auto fut = asio::co_spawn(
        rt_.executor(),
        [this]() -> asio::awaitable<std::optional<core::backend::MeView>> {
          auto slot = co_await state().cached_me.lock();
          co_return *slot;
        },
        asio::use_future);
    return fut.get();
  }

  // Only the two URLs are set here; the model keeps the default of WorkerEndpoints.
  void start_worker() {
    app_lib::WorkerEndpoints endpoints;
    endpoints.backend_url = backend_.url();
    endpoints.ollama_url = ollama_.url();
    app_.spawn(app_lib::run_worker(app_, endpoints));
  }

  // Requests as "METHOD path", in the order the server received them.
  std::vector<std::string> backend_paths() {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The start steps make two backend requests: capability and heartbeat.
  static constexpr std::size_t kStartRequests = 2;

  Server backend_;
  Server ollama_;
  std::shared_ptr<CaptureSink> sink_;
  // Declared before the runtime so that it outlives the worker parked in it.
  RecordingSleeper sleeper_{0};
  runtime::Runtime rt_{2};
  // Uses rt_ in its initialiser, so it must be declared after the runtime. It is also destroyed
  // before the runtime.
  shell::AppHandle app_ = shell::AppHandle::create(rt_.executor());
};

using Paths = std::vector<std::string>;

// One idle pass: the start steps, then fetch (204), heartbeat and /me refresh, then a 3 s wait.
TEST_F(WorkerTest, IdlePassFetchesBeatsRefreshesThenWaitsThreeSeconds) {
  FakeGpu gpu(std::nullopt);
  set_token("tok");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  EXPECT_EQ(backend_paths(), (Paths{"POST /providers/capability", "POST /heartbeat", "GET /work",
                                    "POST /heartbeat", "GET /me"}));
  EXPECT_EQ(sleeper_.waits().front(), 3s);
  // Every bearer request carries the token; the token itself is never logged.
  for (const auto& r : backend_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  for (const auto& rec : sink_->records()) EXPECT_EQ(rec.message.find("tok"), std::string::npos);
  auto me = cached_me();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->walletAddress, "0xabc");
  EXPECT_EQ(me->points, 7u);
}

class CapabilityLine : public WorkerTest,
                       public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(CapabilityLine, FollowsTheProbe) {
  const auto [smi, line] = GetParam();
  FakeGpu gpu(smi ? std::optional<std::string>(smi) : std::nullopt);
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  bool seen = false;
  for (const auto& rec : sink_->records())
    if (rec.message == line) {
      seen = true;
      EXPECT_EQ(rec.level, spdlog::level::info);
      EXPECT_EQ(rec.logger, "app_lib");
    }
  EXPECT_TRUE(seen) << line;
}

// In the second case the reported memory 12282 is expected to show as vramGb=11, not 12.
INSTANTIATE_TEST_SUITE_P(
    Probe, CapabilityLine,
    ::testing::Values(
        std::pair<const char*, const char*>{nullptr,
                                            "[worker] capability: tier=cpu vramGb=0 minExecMs=300"},
        std::pair<const char*, const char*>{
            "NVIDIA GeForce RTX 4070, 12282\n",
            "[worker] capability: tier=gpu vramGb=11 minExecMs=20"}),
    [](const auto& info) { return info.param.first ? "Gpu" : "NoGpu"; });

TEST_F(WorkerTest, NoSessionAtStartWarnsAndMakesNoRequest) {
  FakeGpu gpu(std::nullopt);
  // No token is set, so run_worker returns by itself. The future shows that it ended within 10 s.
  auto done = asio::co_spawn(rt_.executor(), app_lib::run_worker(app_, {backend_.url(), ollama_.url(), "llama3.2:1b"}),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sink_->contains("[worker] start requested with no session; aborting"));
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_EQ(ollama_.request_count(), 0u);
  EXPECT_TRUE(sleeper_.waits().empty());
}

TEST_F(WorkerTest, PausedMakesNoRequestAndWaitsTwoSeconds) {
  FakeGpu gpu(std::nullopt);
  // A budget of 2 lets two waits return; the third parks, so three waits are recorded.
  sleeper_.add_budget(2);
  state().paused = true;  // start steps ignore the flag
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(3));
  EXPECT_EQ(backend_paths(), (Paths{"POST /providers/capability", "POST /heartbeat"}));
  for (auto w : sleeper_.waits()) EXPECT_EQ(w, 2s);
}

// Once the worker is parked, the token is cleared and the pause is lifted. Both released passes
// then wait 2 s without a request, and the count stays at the start steps' two.
TEST_F(WorkerTest, MissingTokenInTheLoopWaitsTwoSecondsWithoutRequests) {
  FakeGpu gpu(std::nullopt);
  state().paused = true;
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));  // parked in its first paused wait
  set_token(std::nullopt);
  state().paused = false;
  sleeper_.add_budget(2);
  ASSERT_TRUE(sleeper_.wait_for_sleeps(3));
  EXPECT_EQ(backend_.request_count(), kStartRequests);
  EXPECT_EQ(sleeper_.waits()[1], 2s);
  EXPECT_EQ(sleeper_.waits()[2], 2s);
}

// A 422 reply with a reason is logged as that reason alone. The wait after the job is still 500
// ms, and no /me refresh follows.
TEST_F(WorkerTest, RejectedResultLogsTheReasonAloneAndSkipsTheRefresh) {
  FakeGpu gpu(std::nullopt);
  backend_.on("GET", "/work", Reply::json(work_json(9, "echo", "hi")));
  backend_.on("POST", "/work/9/result", Reply::json(R"({"reason":"stale"})", 422));
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  EXPECT_EQ(sleeper_.waits().front(), 500ms);
  EXPECT_TRUE(sink_->contains("[worker] job rejected: stale"));
  const auto paths = backend_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "GET /me"), 0);
}

// Both the pull status and the rejection reason carry ESC and a newline. They must appear as
// escapes, and no captured record may hold either raw.
TEST_F(WorkerTest, OutsideTextCannotForgeALogLine) {
  FakeGpu gpu(std::nullopt);
  // The model is missing, so its pull's progress lines are logged.
  ollama_.on("GET", "/api/tags", Reply::json("{}"));
  ollama_.on("POST", "/api/pull",
             Reply::json("{\"status\":\"pulling\\u001b[2J\\n[worker] forged\"}\n"
                         "{\"status\":\"success\"}\n"));
  backend_.on("GET", "/work", Reply::json(work_json(9, "echo", "hi")));
  backend_.on(
      "POST", "/work/9/result",
      Reply::json(R"({"reason":"stale\n[worker] completed job (tier=gpu) execMs=1\u001b[31mRED"})",
                  422));
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  EXPECT_TRUE(sink_->contains("[pull] pulling\\x1b[2J\\n[worker] forged"));
  EXPECT_TRUE(sink_->contains(
      "[worker] job rejected: stale\\n[worker] completed job (tier=gpu) execMs=1\\x1b[31mRED"));
  for (const auto& r : sink_->records()) {
    EXPECT_EQ(r.message.find_first_of("\n\x1b"), std::string::npos) << r.message;
  }
}

// An upper-case hash of the right input is rejected, so the comparison is case-sensitive. No
// result is posted and the error wait is 5 s.
TEST_F(WorkerTest, InputHashMismatchLogsAndWaitsFiveSeconds) {
  FakeGpu gpu(std::nullopt);
  std::string upper = core::sha256_hex("hi");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  backend_.on("GET", "/work", Reply::json(work_json(3, "echo", "hi", upper)));
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  EXPECT_EQ(sleeper_.waits().front(), 5s);
  EXPECT_TRUE(sink_->contains("[worker] error: input hash mismatch"));
  EXPECT_EQ(backend_paths(), (Paths{"POST /providers/capability", "POST /heartbeat", "GET /work"}));
}

// The echo model returns "echo:" plus the input. execMs is raised to the cpu floor of 300, and the
// result body must match field for field.
TEST_F(WorkerTest, EchoJobCompletesWithTheFloorAsExecTime) {
  FakeGpu gpu(std::nullopt);
  backend_.on("GET", "/work", Reply::json(work_json(5, "echo", "ping")));
  backend_.on("POST", "/work/5/result", Reply::with(200));
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  EXPECT_EQ(sleeper_.waits().front(), 500ms);
  EXPECT_TRUE(sink_->contains("[worker] completed job (tier=cpu) execMs=300"));
  const auto reqs = backend_.requests();
  const auto submit = std::find_if(reqs.begin(), reqs.end(),
                                   [](const auto& r) { return r.path == "/work/5/result"; });
  ASSERT_NE(submit, reqs.end());
  EXPECT_EQ(submit->body, R"({"output":"echo:ping","outputHash":")" +
                              core::sha256_hex("echo:ping") + R"(","execMs":300})");
  EXPECT_EQ(backend_paths().back(), "GET /me");
}

// /me is switched to 500 while the worker is parked. The next pass's failed refresh logs no
// "get_me refresh failed" line and keeps the old cached record.
TEST_F(WorkerTest, FailedRefreshWritesNothingAndKeepsTheRecord) {
  FakeGpu gpu(std::nullopt);
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  backend_.on("GET", "/me", Reply::with(500));
  sleeper_.add_budget(1);
  ASSERT_TRUE(sleeper_.wait_for_sleeps(2));
  for (const auto& rec : sink_->records())
    EXPECT_EQ(rec.message.find("get_me refresh failed"), std::string::npos);
  auto me = cached_me();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->walletAddress, "0xabc");
}

// All three start steps fail, and each is logged under its own prefix with the HTTP error text,
// yet the loop still starts.
TEST_F(WorkerTest, StartStepFailuresAreLoggedAndTheLoopRuns) {
  FakeGpu gpu(std::nullopt);
  ollama_.on("GET", "/api/tags", Reply::with(500));
  backend_.on("POST", "/providers/capability", Reply::with(401));
  backend_.on("POST", "/heartbeat", Reply::with(503));
  set_token("t");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  EXPECT_TRUE(sink_->contains(
      "[worker] ensure_model failed: inference: ollama tags status 500 Internal Server Error"));
  EXPECT_TRUE(sink_->contains("[worker] set_capability failed: http: HTTP status client error "
                              "(401 Unauthorized) for url (" +
                              backend_.url() + "/providers/capability)"));
  EXPECT_TRUE(sink_->contains("[worker] initial heartbeat failed: http: HTTP status server error "
                              "(503 Service Unavailable) for url (" +
                              backend_.url() + "/heartbeat)"));
  // The idle pass's heartbeat fails too: an error line and the 5 s wait.
  EXPECT_EQ(sleeper_.waits().front(), 5s);
}

// The token is changed while the worker is parked, and the next pass's requests carry the new one.
TEST_F(WorkerTest, NewTokenTakesEffectAtTheNextPass) {
  FakeGpu gpu(std::nullopt);
  set_token("first");
  start_worker();
  ASSERT_TRUE(sleeper_.wait_for_sleeps(1));
  set_token("second");
  sleeper_.add_budget(1);
  ASSERT_TRUE(sleeper_.wait_for_sleeps(2));
  const auto reqs = backend_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer second");
}

// The fixture is not used, so no sleeper is installed. The sixth request can only come after a
// real 3 s wait, well within the 20 s bound.
TEST(WorkerRealClock, AFewPassesOnTheRealSleep) {
  // No recording sleeper: the real timer path runs. With no job on offer each pass waits 3 s,
  // so this sees the start steps and the first pass, then checks the second pass begins.
  app_lib::install_logger();
  FakeGpu gpu(std::nullopt);
  Server backend;
  Server ollama;
  ollama.on("GET", "/api/tags", Reply::json(kTags));
  backend.on("POST", "/providers/capability", Reply::with(200));
  backend.on("POST", "/heartbeat", Reply::with(200));
  backend.on("GET", "/work", Reply::with(204));
  backend.on("GET", "/me", Reply::json(kMe));
  runtime::Runtime rt(2);
  auto app = shell::AppHandle::create(rt.executor());
  app.manage<app_lib::AppState>();
  auto& st = app.state<app_lib::AppState>();
  asio::co_spawn(
      rt.executor(),
      [&st]() -> asio::awaitable<void> { *co_await st.session_token.lock() = "t"; },
      asio::use_future)
      .get();
  app.spawn(app_lib::run_worker(app, {backend.url(), ollama.url(), "llama3.2:1b"}));
  // start (2) + first pass (3) + second pass fetch: the second fetch only comes after a real 3 s.
  EXPECT_TRUE(backend.wait_for_requests(6, 20s));
}

// Status is followed by "done/total" only when both counts are present; otherwise the status
// appears alone. Control characters are escaped here too.
TEST(LogPullProgress, BothCountsOrTheStatusAlone) {
  app_lib::install_logger();
  auto sink = std::make_shared<CaptureSink>();
  spdlog::default_logger()->sinks().push_back(sink);
  app_lib::log_pull_progress("pulling abc", 5, 10);
  app_lib::log_pull_progress("pulling abc", 5, std::nullopt);
  app_lib::log_pull_progress("pulling abc", std::nullopt, 10);
  app_lib::log_pull_progress("success", std::nullopt, std::nullopt);
  app_lib::log_pull_progress("a\rb\x1b[K", 1, 2);
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  std::vector<std::string> got;
  for (const auto& r : sink->records()) {
    EXPECT_EQ(r.level, spdlog::level::info);
    got.push_back(r.message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"[pull] pulling abc 5/10", "[pull] pulling abc",
                                           "[pull] pulling abc", "[pull] success",
                                           "[pull] a\\rb\\x1b[K 1/2"}));
}

// Only the exact string "gpu" gets 20 ms; anything else, "GPU" included, gets 300.
TEST(MinExecMs, GpuTierOnly) {
  EXPECT_EQ(app_lib::min_exec_ms_for("gpu"), 20u);
  EXPECT_EQ(app_lib::min_exec_ms_for("cpu"), 300u);
  EXPECT_EQ(app_lib::min_exec_ms_for("GPU"), 300u);
}

}  // namespace
