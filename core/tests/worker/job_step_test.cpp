/*
 * Tests one worker step, run_one_job, against a scripted backend and engine. Both doubles share
 * one Script: they append their call names to it, return its canned results and record what they
 * were given, and each moves a shared FakeClock forward by a set amount. run() builds fresh
 * doubles and a fresh clock, drives the step to completion on an io_context and hands back its
 * Result. The tests then check the outcome, the exact order of calls, and the execution time
 * reported.
 */
#include "core/worker/job_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/digest.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::CoreError;
using core::Result;
using core::backend::ResultBody;
using core::backend::WorkItem;
using core::worker::Completed;
using core::worker::Idle;
using core::worker::JobOutcome;

// A clock the doubles move forward, so the measured span is exact and nothing sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  // The returned function captures this, so the FakeClock must outlive every call to it; run()
  // keeps its clock alive until io.run() has finished the step.
  core::worker::MonotonicClock fn() {
    return [this] { return now; };
  }
};

// With the defaults the step finds no job: fetch yields an empty optional, while heartbeats and
// submit succeed and generate returns "out" at once.
struct Script {
  std::vector<std::string> calls;
  Result<std::optional<WorkItem>> fetch = std::optional<WorkItem>{};
  std::vector<Result<void>> heartbeats;  // one per heartbeat call, in order
  Result<void> submit = {};
  Result<std::string> generated = std::string("out");
  // Only generate() adds this to the clock, so any measured span beyond it comes from the
  // one-second steps in fetch_work() and heartbeat().
  std::chrono::nanoseconds generate_takes = 0ns;
  std::optional<std::uint64_t> submitted_task;
  std::optional<ResultBody> submitted_body;
  std::string generate_model, generate_prompt;
};

class ScriptedBackend : public core::backend::JobBackend {
 public:
  ScriptedBackend(Script& s, FakeClock& c) : s_(s), c_(c) {}
  asio::awaitable<Result<std::optional<WorkItem>>> fetch_work() const override {
    s_.calls.emplace_back("fetch_work");
    c_.now += 1s;  // time spent outside generate() must not count
    co_return s_.fetch;
  }
  asio::awaitable<Result<void>> heartbeat() const override {
    // Counting earlier heartbeats before appending makes call n (from zero) get heartbeats[n];
    // calls past the end of the list succeed.
    const std::size_t n = std::count(s_.calls.begin(), s_.calls.end(), "heartbeat");
    s_.calls.emplace_back("heartbeat");
    c_.now += 1s;
    co_return n < s_.heartbeats.size() ? s_.heartbeats[n] : Result<void>{};
  }
  asio::awaitable<Result<void>> submit_result(std::uint64_t task_id,
                                              const ResultBody& body) const override {
    s_.calls.emplace_back("submit_result");
    s_.submitted_task = task_id;
    s_.submitted_body = body;
    co_return s_.submit;
  }

 private:
  Script& s_;
  FakeClock& c_;
};

class ScriptedEngine : public core::engine::InferenceEngine {
 public:
  ScriptedEngine(Script& s, FakeClock& c) : s_(s), c_(c) {}
  asio::awaitable<Result<std::string>> generate(std::string_view model,
                                                std::string_view prompt) const override {
    s_.calls.emplace_back("generate");
    s_.generate_model = model;
    s_.generate_prompt = prompt;
    // The cast truncates if the steady clock's tick is coarser than a nanosecond.
    c_.now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(s_.generate_takes);
    co_return s_.generated;
  }

 private:
  Script& s_;
  FakeClock& c_;
};

// The floor defaults to 300 ms. io.run() returns only once the spawned step has ended, so
// fut.get() never blocks, and it rethrows anything the step threw.
Result<JobOutcome> run(Script& s, std::uint64_t min_exec_ms = 300) {
  FakeClock clock;
  ScriptedBackend backend(s, clock);
  ScriptedEngine engine(s, clock);
  asio::io_context io;
  auto fut = asio::co_spawn(
      io, core::worker::run_one_job(backend, engine, min_exec_ms, clock.fn()), asio::use_future);
  io.run();
  return fut.get();
}

// The hash is computed from the input itself, so the step accepts the item unless a test alters
// the hash.
WorkItem job(std::string input, std::string model = "llama3.2:1b") {
  WorkItem w;
  w.taskId = 42;
  w.model = std::move(model);
  w.input = std::move(input);
  w.inputHash = core::sha256_hex(w.input);
  return w;
}

using Calls = std::vector<std::string>;

// Even with no work, the step still sends a heartbeat and then reports Idle.
TEST(RunOneJob, NoJobMakesFetchThenHeartbeat) {
  Script s;
  auto r = run(s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<Idle>(*r));
  EXPECT_EQ(s.calls, (Calls{"fetch_work", "heartbeat"}));
}

// Generation comes before the heartbeat, and the heartbeat before the submit.
TEST(RunOneJob, CompletedJobMakesFourCallsInOrder) {
  Script s;
  s.fetch = std::optional<WorkItem>(job("Say hi", "other-model"));
  s.generated = std::string("hi \"there\"\n");
  auto r = run(s);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(s.calls, (Calls{"fetch_work", "generate", "heartbeat", "submit_result"}));
  // The job's own model and input go to the engine unchanged.
  EXPECT_EQ(s.generate_model, "other-model");
  EXPECT_EQ(s.generate_prompt, "Say hi");
  ASSERT_TRUE(s.submitted_task && s.submitted_body);
  EXPECT_EQ(*s.submitted_task, 42u);
  EXPECT_EQ(s.submitted_body->output, "hi \"there\"\n");
  EXPECT_EQ(s.submitted_body->outputHash, core::sha256_hex("hi \"there\"\n"));
  const auto& done = std::get<Completed>(*r);
  // The outcome holds the same body that was submitted.
  EXPECT_EQ(done.result, *s.submitted_body);
}

TEST(RunOneJob, EmptyInputIsHashedLikeAnyOther) {
  Script s;
  s.fetch = std::optional<WorkItem>(job(""));
  auto r = run(s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<Completed>(*r));
}

struct FailureCase {
  const char* name;
  void (*arrange)(Script&);
  CoreError expected;
  Calls calls;
};

// Each case starts from a fresh Script. Its call list shows where the step stopped, and the error
// must come back exactly as the double produced it.
TEST(RunOneJob, FailuresStopTheStepAndComeBackUnchanged) {
  const FailureCase cases[] = {
      {"fetch fails",
       [](Script& s) { s.fetch = std::unexpected(CoreError::http("GET /work: 404 Not Found")); },
       CoreError::http("GET /work: 404 Not Found"),
       {"fetch_work"}},
      {"idle heartbeat fails",
       [](Script& s) { s.heartbeats = {std::unexpected(CoreError::http("hb down"))}; },
       CoreError::http("hb down"),
       {"fetch_work", "heartbeat"}},
      {"upper-case input hash",
       [](Script& s) {
         auto w = job("prompt");
         // Upper-casing makes the hash differ from sha256_hex of the same input, so the step
         // rejects the item before generate is ever called.
         for (auto& ch : w.inputHash) ch = static_cast<char>(std::toupper(ch));
         s.fetch = std::optional<WorkItem>(w);
       },
       CoreError::input_hash_mismatch(),
       {"fetch_work"}},
      {"generate fails",
       [](Script& s) {
         s.fetch = std::optional<WorkItem>(job("p"));
         s.generated = std::unexpected(CoreError::inference("ollama generate status 404 Not Found"));
       },
       CoreError::inference("ollama generate status 404 Not Found"),
       {"fetch_work", "generate"}},
      {"heartbeat before submit fails",
       [](Script& s) {
         s.fetch = std::optional<WorkItem>(job("p"));
         // Only the first heartbeat fails; on a job that is the one sent after generate.
         s.heartbeats = {std::unexpected(CoreError::http("hb"))};
       },
       CoreError::http("hb"),
       {"fetch_work", "generate", "heartbeat"}},
      {"result rejected",
       [](Script& s) {
         s.fetch = std::optional<WorkItem>(job("p"));
         s.submit = std::unexpected(CoreError::rejected("stale"));
       },
       CoreError::rejected("stale"),
       {"fetch_work", "generate", "heartbeat", "submit_result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    c.arrange(s);
    auto r = run(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(s.calls, c.calls);
  }
}

// For example, 1999900us is 1999.9 ms and reports 1999, and 150 ms is raised to the 300 floor.
// Since fetch and heartbeat each add one second, an exact 1999 shows those spans are left out.
TEST(RunOneJob, ExecTimeIsTruncatedAndRaisedToTheFloor) {
  struct Case {
    std::chrono::nanoseconds takes;
    std::uint64_t floor;
    std::uint64_t exec_ms;
  };
  const Case cases[] = {
      {1999900us, 300, 1999},  // truncated, not rounded
      {150ms, 300, 300},
      {300ms, 300, 300},
      {0ns, 20, 20},
      {25ms + 999999ns, 20, 25},
  };
  for (const auto& c : cases) {
    Script s;
    s.fetch = std::optional<WorkItem>(job("p"));
    s.generate_takes = c.takes;
    auto r = run(s, c.floor);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<Completed>(*r).result.execMs, c.exec_ms) << c.takes.count();
  }
}

// 999999ns is just under one millisecond, so it gives 0; 1s+1ns gives 1000.
TEST(WholeMillis, TruncatesTowardZero) {
  EXPECT_EQ(core::worker::whole_millis(0ns), 0u);
  EXPECT_EQ(core::worker::whole_millis(999999ns), 0u);
  EXPECT_EQ(core::worker::whole_millis(1s + 1ns), 1000u);
}

}  // namespace
