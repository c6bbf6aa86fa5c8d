/*
 * Tests ensure_model and OllamaClient::generate. ensure_model polls GET /api/tags until the server
 * answers. If no entry matches the model exactly, it sends a streamed POST /api/pull and reports
 * each progress line. Replies come either from http_fixture, which is scripted per method and
 * path, or from ollama_standin, which keeps a list of models. RecordingSleeper replaces the
 * readiness pauses through runtime::ScopedSleeper, so retries run at once and can be counted.
 */
#include "core/engine/ollama_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/fixtures.hpp"
#include "runtime/runtime.hpp"
#include "test_support/support.hpp"
#include "testing/http_fixture.hpp"
#include "testing/ollama_standin.hpp"
#include "testing/run_async.hpp"

namespace {

using core::engine::ensure_model;
using core::engine::OllamaClient;
using http_fixture::Reply;
using http_fixture::run_async;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using test_support::unused_port;

// Records the readiness pauses instead of sitting through them; `on_pause` may act on the n-th.
struct RecordingSleeper {
  // pauses is changed under this lock. n is taken inside the lock, but on_pause runs outside it,
  // so a callback that starts a server does not hold the lock.
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void(std::size_t)> on_pause;
  // scope is declared last, so it is built after the members it uses and destroyed before them.
  // The lambda captures this, so the struct must not move.
  runtime::ScopedSleeper scope{[this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    std::size_t n;
    {
      std::lock_guard lock(mutex);
      pauses.push_back(d);
      n = pauses.size();
    }
    // n counts from 1, so on_pause(3) runs during the third pause.
    if (on_pause) on_pause(n);
    co_return;
  }};
};

// completed and total stay empty when a pull line lacks them. The defaulted == lets whole
// sequences be compared.
struct Progress {
  std::string status;
  std::optional<std::uint64_t> completed, total;
  bool operator==(const Progress&) const = default;
};

// Runs ensure_model for "llama3.2:1b" and collects the progress calls.
struct Ensure {
  std::vector<Progress> seen;
  core::Result<void> run(const std::string& base_url,
                         core::engine::EnsureModelOptions options = {}) {
    auto progress = [this](std::string_view s, std::optional<std::uint64_t> c,
                           std::optional<std::uint64_t> t) {
      seen.push_back({std::string(s), c, t});
    };
    return run_async(
        ensure_model(core::http::Client(), base_url, "llama3.2:1b", progress, options));
  }
};

// The model string is spliced in unescaped, so it must not contain quotes.
std::string tags_of(const std::string& model) {
  return R"({"models":[{"name":")" + model + R"(","model":")" + model + R"("}]})";
}

// Every attempt fails to connect: 30 attempts with a 1 s pause between each pair give 29 pauses.
// The error names the URL, the attempt count and the last transport error. Nothing is reported
// because no pull was tried.
TEST(EnsureModel, NoServerMeansThirtyAttemptsAndTwentyNinePauses) {
  RecordingSleeper sleeper;
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_port());
  Ensure e;
  auto result = e.run(url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "inference: ollama not reachable at " + url +
                                            " after 30 attempts: error sending request for url (" +
                                            url + "/api/tags)");
  EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::nanoseconds>(29, 1s));
  EXPECT_THAT(e.seen, IsEmpty());
}

// The server starts inside the third pause, so the fourth attempt succeeds. It then pulls the
// model and records it in server->models().
TEST(EnsureModel, AServerThatStartsDuringTheWaitEndsIt) {
  RecordingSleeper sleeper;
  ollama_standin::Options options;
  options.port = unused_port();
  std::unique_ptr<ollama_standin::Server> server;
  sleeper.on_pause = [&](std::size_t n) {
    if (n == 3) server = std::make_unique<ollama_standin::Server>(options);
  };
  Ensure e;
  auto result = e.run("http://127.0.0.1:" + std::to_string(options.port));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(sleeper.pauses.size(), 3u);
  ASSERT_TRUE(server);
  // The presence test follows at once, then the pull; nothing is asked twice.
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/tags");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /api/pull");
  EXPECT_EQ(requests[1].body, R"({"model":"llama3.2:1b","stream":true})");
  EXPECT_EQ(requests[1].content_type, "application/json");
  ASSERT_FALSE(e.seen.empty());
  EXPECT_EQ(e.seen.back(), (Progress{"success", {}, {}}));
  EXPECT_THAT(server->models(), ElementsAre("llama3.2:1b"));
}

// The first tags request never gets a reply. The 300 ms attempt_limit cuts it off, and it counts
// as a failed attempt. The second reply lists the model.
TEST(EnsureModel, AnAttemptThatGetsNoAnswerIsBounded) {
  RecordingSleeper sleeper;
  http_fixture::Server server;
  server.on("GET", "/api/tags",
            std::vector<Reply>{Reply::never(), Reply::json(tags_of("llama3.2:1b"))});
  core::engine::EnsureModelOptions options;
  options.attempt_limit = 300ms;
  Ensure e;
  auto result = e.run(server.url(), options);
  // Without the bound the first attempt would wait for ever (and run_async would give up).
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_GE(sleeper.pauses.size(), 1u);
  EXPECT_GE(server.request_count(), 2u);
}

// Once the server answers, a non-success status is final: no pause, no retry, one request. The
// message gives the code and its reason phrase, or "<unknown status code>" for 599.
TEST(EnsureModel, ListStatusFailsAtOnce) {
  RecordingSleeper sleeper;
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {500, "inference: ollama tags status 500 Internal Server Error"},
      {404, "inference: ollama tags status 404 Not Found"},
      {599, "inference: ollama tags status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    http_fixture::Server server;
    server.on("GET", "/api/tags", Reply::json(tags_of("llama3.2:1b"), c.status));
    Ensure e;
    auto result = e.run(server.url());
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_EQ(server.request_count(), 1u) << c.status;
  }
  EXPECT_THAT(sleeper.pauses, IsEmpty());
}

// Present means some entry's model field equals the name byte for byte. A different case, an added
// suffix or a missing tag all lead to a pull. A body of the wrong shape fails at once without a
// pull. Nothing is reported when the model is present.
TEST(EnsureModel, PresenceIsAnExactName) {
  enum Outcome { present, pulls, unreadable };
  struct Case {
    std::string tags;
    Outcome outcome;
  } cases[] = {
      {engine_test::read_fixture("ollama/tags.json"), present},
      {tags_of("llama3.2:1b"), present},
      {R"({"models":[{"model":"other"},{"model":"llama3.2:1b"}]})", present},
      {engine_test::read_fixture("ollama/tags-empty.json"), pulls},
      {"{}", pulls},
      {tags_of("LLAMA3.2:1B"), pulls},
      {tags_of("llama3.2:1b-instruct"), pulls},
      {tags_of("llama3.2"), pulls},
      {R"({"models":[{"name":"llama3.2:1b"}]})", unreadable},  // "model" is required
      {R"({"models":null})", unreadable},
      {"", unreadable},
  };
  for (const auto& c : cases) {
    http_fixture::Server server;
    server.on("GET", "/api/tags", Reply::json(c.tags));
    server.on("POST", "/api/pull", Reply::stream({"{\"status\":\"success\"}\n"}));
    Ensure e;
    auto result = e.run(server.url());
    if (c.outcome == unreadable) {
      ASSERT_FALSE(result) << c.tags;
      EXPECT_EQ(result.error().to_string(),
                "inference: error decoding response body for url (" + server.url() + "/api/tags)");
      EXPECT_EQ(server.request_count(), 1u) << c.tags;
      continue;
    }
    ASSERT_TRUE(result) << c.tags << ": " << result.error().to_string();
    EXPECT_EQ(server.request_count(), c.outcome == pulls ? 2u : 1u) << c.tags;
    EXPECT_EQ(e.seen.empty(), c.outcome == present) << c.tags;
  }
}

TEST(EnsureModel, PullFailures) {
  http_fixture::Server server;
  server.on("GET", "/api/tags", Reply::json("{}"));
  server.on("POST", "/api/pull", Reply::json(R"({"error":"no"})", 404));
  Ensure e;
  auto result = e.run(server.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "inference: ollama pull status 404 Not Found");

  // The stream breaks off after the first line: what was read is reported, then the failure.
  Reply broken =
      Reply::stream({"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"pulling", "x\"}\n"});
  broken.cut_after = 2;
  server.on("POST", "/api/pull", broken);
  Ensure cut;
  result = cut.run(server.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "inference: request or response body error for url (" + server.url() + "/api/pull)");
  EXPECT_THAT(cut.seen, ElementsAre(Progress{"pulling manifest", {}, {}}));

  // No response to the pull at all: not repeated.
  http_fixture::Server raw(http_fixture::Mode::Raw);
  raw.on("GET", "/api/tags", Reply::json("{}"));
  raw.on("POST", "/api/pull", Reply::connection_reset());
  Ensure reset;
  result = reset.run(raw.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "inference: error sending request for url (" + raw.url() + "/api/pull)");
  EXPECT_EQ(raw.request_count(), 2u);
}

// Lines are joined across chunks and reported one at a time. A line with only an error field is
// reported with an empty status. Blank lines, non-JSON, and negative or fractional counts are
// skipped. A stream with no success line still succeeds. A line longer than 2^20 bytes is dropped
// without losing the lines around it.
TEST(EnsureModel, StreamedPullReportsLinesAsTheyArrive) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Progress> seen;
  } cases[] = {
      {"a line split across chunks",
       {"{\"status\":\"pulling\",\"comp", "leted\":5,\"total\":10}\n{\"status\":\"success\"}\n"},
       {{"pulling", 5, 10}, {"success", {}, {}}}},
      {"the error-only line goes on",
       {engine_test::read_fixture("ollama/pull-unknown-model.ndjson")},
       {{"pulling manifest", {}, {}}, {"", {}, {}}}},
      {"blank and broken lines are skipped",
       {"\n\r\nnot json\n{\"status\":\"x\",\"completed\":-1}\n",
        "{\"status\":\"y\",\"total\":1.5}\n"},
       {}},
      {"no success at all still succeeds",
       {"{\"status\":\"pulling manifest\"}\n"},
       {{"pulling manifest", {}, {}}}},
      {"last line without a line feed",
       {"{\"status\":\"a\"}\n{\"status\":\"success\"}"},
       {{"a", {}, {}}, {"success", {}, {}}}},
      {"an oversized line is skipped",
       {"{\"status\":\"before\"}\n{\"status\":\"", std::string(1 << 20, 'x'),
        "\"}\n{\"status\":\"after\"}\n"},
       {{"before", {}, {}}, {"after", {}, {}}}},
  };
  for (const auto& c : cases) {
    http_fixture::Server server;
    server.on("GET", "/api/tags", Reply::json("{}"));
    Reply r = Reply::stream(c.chunks);
    // The 5 ms gap keeps the chunks apart, so a split line really crosses reads.
    r.chunk_gap = 5ms;
    server.on("POST", "/api/pull", r);
    Ensure e;
    auto result = e.run(server.url());
    ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(e.seen, c.seen) << c.name;
  }
}

// Lines after success are not reported, even the one that shares its chunk.
TEST(EnsureModel, NothingIsReadAfterSuccess) {
  http_fixture::Server server;
  server.on("GET", "/api/tags", Reply::json("{}"));
  // The stream stalls after the chunk holding "success": reading on would never end.
  Reply r =
      Reply::stream({"{\"status\":\"a\"}\n{\"status\":\"success\"}\n{\"status\":\"same chunk\"}\n",
                     "{\"status\":\"next chunk\"}\n"});
  r.hold_after_chunks = 1;
  server.on("POST", "/api/pull", r);
  Ensure e;
  auto result = e.run(server.url());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_THAT(e.seen, ElementsAre(Progress{"a", {}, {}}, Progress{"success", {}, {}}));
}

// The expected progress comes from decoding the server's own pull lines with read_pull_line, so it
// follows whatever pull_progress yields.
TEST(EnsureModel, FullPullAgainstTheStandIn) {
  ollama_standin::Server server;
  Ensure e;
  ASSERT_TRUE(e.run(server.url()));
  std::vector<Progress> expected;
  for (const auto& line : ollama_standin::pull_progress("llama3.2:1b")) {
    auto decoded = core::engine::read_pull_line(line);
    ASSERT_TRUE(decoded) << line;
    expected.push_back({decoded->status, decoded->completed, decoded->total});
  }
  EXPECT_EQ(e.seen, expected);
  // Pulled once; the next preparation finds it.
  Ensure again;
  ASSERT_TRUE(again.run(server.url()));
  EXPECT_THAT(again.seen, IsEmpty());
}

TEST(EnsureModel, TheStandInHoldsAModelOnceItHasSentSuccess) {
  ollama_standin::Options options;
  // More follows "success" after a while; the client reads no further, and the model must be
  // there already when it returns.
  options.pull_chunks = {R"({"status":"success"})" "\n", R"({"status":"later"})" "\n"};
  options.chunk_gap = 1s;
  ollama_standin::Server server(options);
  Ensure e;
  ASSERT_TRUE(e.run(server.url()));
  EXPECT_THAT(server.models(), ElementsAre("llama3.2:1b"));
}

// "echo" is answered locally as "echo:" plus the prompt, even when the prompt is empty. The match
// is case-sensitive, so "Echo" goes to the unused port and fails to send.
TEST(Generate, EchoNeedsNoServer) {
  const OllamaClient client("http://127.0.0.1:" + std::to_string(unused_port()));
  EXPECT_EQ(run_async(client.generate("echo", "hello")), core::Result<std::string>("echo:hello"));
  EXPECT_EQ(run_async(client.generate("echo", "")), core::Result<std::string>("echo:"));
  auto other_case = run_async(client.generate("Echo", "hello"));
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().to_string(),
            "inference: error sending request for url (" + client.base_url + "/api/generate)");
}

// 201 counts as success, and the response text comes back untrimmed. A missing response field or
// non-JSON is a decode error naming the URL. Error statuses win even over a body that holds a
// response.
TEST(Generate, StatusesAndBodies) {
  struct Case {
    std::string name;
    Reply reply;
    core::Result<std::string> expected;
  };
  http_fixture::Server server;
  const std::string url = server.url() + "/api/generate";
  const Case cases[] = {
      {"fixture", Reply::json(engine_test::read_fixture("ollama/generate.json")),
       "The sky appears blue because air molecules scatter the short blue wavelengths of sunlight "
       "more than the longer red ones."},
      {"not trimmed", Reply::json(R"({"response":"  two\nlines \n","done":true})"),
       "  two\nlines \n"},
      {"201 is fine", Reply::json(R"({"response":"x"})", 201), "x"},
      {"empty object", Reply::json("{}"),
       std::unexpected(
           core::CoreError::inference("error decoding response body for url (" + url + ")"))},
      {"not json", Reply::json("oops"),
       std::unexpected(
           core::CoreError::inference("error decoding response body for url (" + url + ")"))},
      {"404", Reply::json(R"({"error":"model not found"})", 404),
       std::unexpected(core::CoreError::inference("ollama generate status 404 Not Found"))},
      {"500", Reply::json(R"({"response":"x"})", 500),
       std::unexpected(
           core::CoreError::inference("ollama generate status 500 Internal Server Error"))},
      {"body cut short",
       [] {
         Reply r = Reply::json(R"({"response":"a long answer"})");
         r.cut_after = 5;
         return r;
       }(),
       std::unexpected(
           core::CoreError::inference("request or response body error for url (" + url + ")"))},
      {"599", Reply::with(599),
       std::unexpected(
           core::CoreError::inference("ollama generate status 599 <unknown status code>"))},
  };
  const OllamaClient client(server.url());
  for (const auto& c : cases) {
    server.on("POST", "/api/generate", c.reply);
    EXPECT_EQ(run_async(client.generate("llama3.2:1b", "why?")), c.expected) << c.name;
  }
  // Only the first request is inspected. Every row sends the same model and prompt with stream set
  // to false.
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, R"({"model":"llama3.2:1b","prompt":"why?","stream":false})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(Generate, PromptIsSentAsJsonText) {
  ollama_standin::Options options;
  options.models = {"m"};
  ollama_standin::Server server(options);
  const OllamaClient client(server.url());
  const std::string prompt = "say \"hi\"\n\\ \x01 caf\xC3\xA9";
  EXPECT_EQ(run_async(client.generate("m", prompt)),
            core::Result<std::string>(ollama_standin::answer("m", prompt)));
  EXPECT_EQ(server.requests().at(0).body,
            "{\"model\":\"m\",\"prompt\":\"say \\\"hi\\\"\\n\\\\ \\u0001 "
            "caf\xC3\xA9\",\"stream\":false}");
}

}  // namespace
