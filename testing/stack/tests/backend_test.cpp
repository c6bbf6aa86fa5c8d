/*
 * Drives a whole Stack over HTTP: StackTest starts the backend and issuer on system-picked ports,
 * gets real ID tokens from the issuer with stack_test::fetch_id_token, trades them at /auth for
 * bearer sessions, and calls the work, heartbeat, capability, account and leaderboard routes
 * through small helpers. Most tests end by reading Backend::state_json, whose counters show what
 * the backend recorded, refused requests included. Two tests run without the fixture: the refill
 * test builds a Backend on an injected clock, and the generator test calls make_job directly.
 */
#include "testing/stack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "stack_support.hpp"

namespace {

using stack_test::json;
using testing_issuer::Fault;

constexpr const char* kJson = "application/json";

// Each test calls start itself, so it can choose its job supply; stack_ owns both servers and
// backend_ is a client bound to the backend URL.
class StackTest : public ::testing::Test {
 protected:
  // No refill unless a test asks: the queue holds exactly the jobs a test expects.
  void start(testing_stack::JobSupply jobs = {.initial = 4,
                                              .interval = std::chrono::milliseconds(0)}) {
    // Port 0 lets the system pick both ports, so no fixed port has to be free for the tests to
    // run.
    auto started = testing_stack::Stack::start({.backend_port = 0, .issuer_port = 0, .jobs = jobs});
    ASSERT_TRUE(started) << started.error();
    stack_ = std::move(*started);
    backend_ = stack_test::client(stack_->backend().url());
  }

  std::optional<std::string> id_token() {
    return stack_test::fetch_id_token(stack_->issuer().url(),
                                      std::string(testing_stack::kDevClientId),
                                      std::string(testing_stack::kDevClientSecret));
  }

  httplib::Result post_auth(const std::string& token) {
    return backend_->Post("/auth", json{{"idToken", token}}.dump(), kJson);
  }

  // A fresh session of the issuer's test account.
  std::string sign_in() {
    auto token = id_token();
    // Any failure gives an empty string, which each caller rejects with ASSERT_FALSE on empty.
    if (!token) return {};
    auto res = post_auth(*token);
    if (!res || res->status != 200) return {};
    return json::parse(res->body)["session"].get<std::string>();
  }

  httplib::Headers bearer(const std::string& session) {
    return {{"Authorization", "Bearer " + session}};
  }

  httplib::Result get(const std::string& path, const std::string& session) {
    return backend_->Get(path, bearer(session));
  }

  httplib::Result post(const std::string& path, const std::string& session,
                       const std::string& body = "") {
    return backend_->Post(path, bearer(session), body, kJson);
  }

  httplib::Result submit(const std::string& session, std::uint64_t task_id,
                         const std::string& output, const std::string& output_hash) {
    return post("/work/" + std::to_string(task_id) + "/result", session,
                json{{"output", output}, {"outputHash", output_hash}, {"execMs", 300}}.dump());
  }

  // Returns null json on failure, so field checks on it fail instead of parsing an error body.
  json me(const std::string& session) {
    auto res = get("/me", session);
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body);
  }

  // Reads the backend object directly rather than over HTTP.
  json state() { return json::parse(stack_->backend().state_json()); }

  std::unique_ptr<testing_stack::Stack> stack_;
  std::unique_ptr<httplib::Client> backend_;
};

// Walks sign-in end to end: issuer token, /auth, a 64-hex-digit session, and a fresh account with
// zero points and null tier, VRAM and heartbeat.
TEST_F(StackTest, IssuerTokenOpensSessionThatAuthorizesRequests) {
  start();
  auto token = id_token();
  ASSERT_TRUE(token);
  auto res = post_auth(*token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  ASSERT_TRUE(body["session"].is_string());
  const std::string session = body["session"];
  EXPECT_THAT(session, ::testing::MatchesRegex("[0-9a-f]{64}"));

  const json account = me(session);
  ASSERT_TRUE(account.is_object());
  // The issuer's test account; its wallet follows from the e-mail address.
  EXPECT_EQ(account["walletAddress"], testing_stack::wallet_for("provider@example.com"));
  EXPECT_THAT(account["walletAddress"].get<std::string>(),
              ::testing::MatchesRegex("0x[0-9a-f]{40}"));
  EXPECT_EQ(account["points"], 0);
  EXPECT_EQ(account["jobsDone"], 0);
  EXPECT_TRUE(account["tier"].is_null());
  EXPECT_TRUE(account["vramGb"].is_null());
  EXPECT_TRUE(account["lastHeartbeat"].is_null());

  // A second sign-in gets its own session on the same account.
  const std::string second = sign_in();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, session);
  EXPECT_EQ(me(second)["walletAddress"], account["walletAddress"]);
  // Two sign-ins give two sessions on one account: state counts sessions, not accounts.
  EXPECT_EQ(state()["sessions"], 2);
}

// Each Fault makes the issuer mint a token that fails one backend check, and the 401 body must
// name that check; both algorithm faults are caught by the RS256-only rule before any key is used.
TEST_F(StackTest, RefusesTokensTheIssuerDidNotRightlyIssue) {
  start();
  const std::pair<Fault, const char*> cases[] = {
      {Fault::BadSignature, "bad signature"},
      {Fault::UnknownKid, "no issuer key"},
      {Fault::AlgNone, "algorithm"},
      {Fault::Hs256WithPublicKey, "algorithm"},
      {Fault::WrongIssuer, "wrong issuer"},
      {Fault::WrongAudience, "wrong audience"},
      {Fault::SeveralAudiencesNoAzp, "wrong audience"},
      {Fault::Expired, "expired"},
  };
  for (const auto& [fault, reason] : cases) {
    SCOPED_TRACE(reason);
    stack_->issuer().set_fault(fault);
    auto token = id_token();
    ASSERT_TRUE(token);
    auto res = post_auth(*token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_THAT(res->body, ::testing::HasSubstr(reason));
  }
  stack_->issuer().set_fault(Fault::None);

  // A well-formed token from another issuer, with this client id: signed by a key we never saw.
  testing_issuer::Issuer other({.client_id = std::string(testing_stack::kDevClientId),
                                .client_secret = std::string(testing_stack::kDevClientSecret)});
  auto foreign = stack_test::fetch_id_token(other.url(), std::string(testing_stack::kDevClientId),
                                            std::string(testing_stack::kDevClientSecret));
  ASSERT_TRUE(foreign);
  auto res = post_auth(*foreign);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  res = post_auth("not-a-token");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  // Bodies without a string idToken, the empty body included, are 400s, unlike the 401s for tokens
  // that fail a check.
  for (const char* body : {"", "{}", R"({"idToken": 5})", "[\"x\"]"}) {
    SCOPED_TRACE(body);
    res = backend_->Post("/auth", body, kJson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  // None of the refusals above opened a session or counted as an accepted sign-in.
  EXPECT_EQ(state()["sessions"], 0);
  EXPECT_EQ(state()["auth"]["accepted"], 0);
}

TEST_F(StackTest, BearerRoutesRefuseMissingOrUnknownSessions) {
  start();
  const std::string session = sign_in();
  ASSERT_FALSE(session.empty());
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/work"},       {"POST", "/work/1/result"},
      {"POST", "/heartbeat"}, {"POST", "/providers/capability"},
      {"GET", "/me"},
  };
  // Missing header, unknown session, empty session, wrong scheme, and a session with no scheme at
  // all.
  const std::optional<std::string> authorizations[] = {
      std::nullopt, "Bearer nope", "Bearer ", "Basic " + session, session,
  };
  for (const auto& [method, path] : routes) {
    for (const auto& authorization : authorizations) {
      SCOPED_TRACE(std::string(method) + " " + path + " with " + authorization.value_or("(none)"));
      httplib::Headers headers;
      if (authorization) headers.emplace("Authorization", *authorization);
      auto res = std::string_view(method) == "GET" ? backend_->Get(path, headers)
                                                   : backend_->Post(path, headers, "{}", kJson);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
    }
  }
  // Nothing was handed out or recorded for the refused requests.
  const json s = state();
  EXPECT_EQ(s["jobs"]["served"], 0);
  EXPECT_EQ(s["heartbeats"], 0);
  // Five routes times five authorizations gives the 25 refusals.
  EXPECT_EQ(s["unauthorized"], 25);

  // The scheme is case-insensitive, as HTTP has it.
  auto res = backend_->Get("/me", httplib::Headers{{"Authorization", "bearer " + session}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// With three queued jobs and no refill, follows jobs 1 to 3 through accept, replay, bad hash,
// wrong session, unknown ids and bad bodies until the queue is empty; the counters at the end
// tally every submission made on the way.
TEST_F(StackTest, JobCycle) {
  start({.initial = 3, .interval = std::chrono::milliseconds(0)});
  const std::string session = sign_in();
  ASSERT_FALSE(session.empty());

  // The first job, as the generator made it, with a correct digest.
  auto res = get("/work", session);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json first = json::parse(res->body);
  // make_job is deterministic, so the test rebuilds job 1 and compares the served JSON field by
  // field.
  const auto expected = testing_stack::make_job(1);
  EXPECT_EQ(first, (json{{"taskId", 1},
                         {"model", expected.model},
                         {"input", expected.input},
                         {"inputHash", expected.input_hash}}));
  EXPECT_EQ(first["inputHash"], testing_stack::sha256_hex(first["input"].get<std::string>()));

  const std::string output = "echo:" + first["input"].get<std::string>();
  res = submit(session, 1, output, testing_stack::sha256_hex(output));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(me(session)["points"], testing_stack::kPointsPerJob);
  EXPECT_EQ(me(session)["jobsDone"], 1);

  // Replaying the accepted result earns nothing.
  res = submit(session, 1, output, testing_stack::sha256_hex(output));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(me(session)["points"], testing_stack::kPointsPerJob);

  // A wrong output hash is refused with a reason; the job stays open for a right one.
  res = get("/work", session);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["taskId"], 2);
  res = submit(session, 2, "four", testing_stack::sha256_hex("five"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(json::parse(res->body), (json{{"reason", "output hash mismatch"}}));
  EXPECT_EQ(me(session)["jobsDone"], 1);
  res = submit(session, 2, "four", testing_stack::sha256_hex("four"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(me(session)["jobsDone"], 2);

  // A job belongs to the session that fetched it, not to the account.
  res = get("/work", session);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string other = sign_in();
  ASSERT_FALSE(other.empty());
  res = submit(other, 3, "x", testing_stack::sha256_hex("x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);

  // Jobs never handed out, and task ids that are not numbers.
  for (const char* path :
       {"/work/99/result", "/work/abc/result", "/work/18446744073709551616/result"}) {
    SCOPED_TRACE(path);
    res = post(path, session,
               json{{"output", "x"}, {"outputHash", testing_stack::sha256_hex("x")}, {"execMs", 1}}
                   .dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
  }

  // Bodies that are not a result: refused without closing the job.
  for (const char* body : {"", "not json", R"({"output":"x","outputHash":"y"})",
                           R"({"output":"x","outputHash":"y","execMs":-1})",
                           R"({"output":"x","outputHash":"y","execMs":1.5})",
                           R"({"output":1,"outputHash":"y","execMs":1})"}) {
    SCOPED_TRACE(body);
    // The six bodies are empty, not JSON, without execMs, with negative execMs, with fractional
    // execMs, and with a non-string output; job 3 stays open through all of them, as the 200 below
    // shows.
    res = post("/work/3/result", session, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  res = submit(session, 3, "x", testing_stack::sha256_hex("x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The queue is empty now.
  res = get("/work", session);
  ASSERT_TRUE(res);
  // An empty queue is a 204 with an empty body, not an error.
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());

  const json s = state();
  // accepted is jobs 1, 2 and 3; conflict is the replay, the other session's attempt and the three
  // unknown ids; badHash is the wrong digest for job 2; malformed is the six bodies.
  EXPECT_EQ(
      s["results"],
      (json{
          {"accepted", 3}, {"conflict", 5}, {"badHash", 1}, {"malformed", 6}, {"wrongInput", 0}}));
  EXPECT_EQ(s["jobs"]["served"], 3);
  // The one empty fetch is the final GET /work that got 204.
  EXPECT_EQ(s["jobs"]["emptyFetches"], 1);
  EXPECT_EQ(s["requests"]["GET /work"], 4);
  // 15 posts in all: 5 single submissions, the 3 unknown ids, the 6 bad bodies and the last one
  // for job 3; the non-numeric and oversized ids still count under the route pattern.
  EXPECT_EQ(s["requests"]["POST /work/{taskId}/result"], 15);
}

// A client must never run a job whose input fails its hash; if one does, the result is refused
// and counted, so a test sees it.
TEST_F(StackTest, RefusesResultsForJobsWithAWrongInputHash) {
  // Job 5 is the first with a wrong digest, and since 5 % 10 == 5 it is the right digest in upper
  // case, which only an exact comparison such as the ASSERT_NE below tells apart.
  start({.initial = 5, .interval = std::chrono::milliseconds(0)});
  const std::string session = sign_in();
  ASSERT_FALSE(session.empty());
  json job;
  // Jobs 1 to 4 are fetched and left unsubmitted only to reach job 5.
  for (int i = 0; i < 5; ++i) {
    auto res = get("/work", session);
    ASSERT_TRUE(res && res->status == 200);
    job = json::parse(res->body);
  }
  ASSERT_EQ(job["taskId"], 5);
  ASSERT_NE(job["inputHash"], testing_stack::sha256_hex(job["input"].get<std::string>()));
  const std::string output = "echo:" + job["input"].get<std::string>();
  auto res = submit(session, 5, output, testing_stack::sha256_hex(output));
  ASSERT_TRUE(res);
  // Refused with 422 and counted as wrongInput, not badHash, even though the output hash itself is
  // right.
  EXPECT_EQ(res->status, 422);
  EXPECT_THAT(json::parse(res->body)["reason"].get<std::string>(),
              ::testing::HasSubstr("should not have run"));
  EXPECT_EQ(me(session)["points"], 0);
  EXPECT_EQ(state()["results"]["wrongInput"], 1);
}

TEST_F(StackTest, HeartbeatAndCapabilityAreRecorded) {
  start();
  const std::string session = sign_in();
  ASSERT_FALSE(session.empty());

  auto res = post("/heartbeat", session);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // lastHeartbeat turns from null into an integer timestamp after one heartbeat.
  EXPECT_TRUE(me(session)["lastHeartbeat"].is_number_integer());

  res = post("/providers/capability", session, R"({"tier":"gpu","vramGb":8})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  const json account = me(session);
  EXPECT_EQ(account["tier"], "gpu");
  EXPECT_EQ(account["vramGb"], 8);

  for (const char* body :
       {"", R"({"tier":"tpu","vramGb":1})", R"({"tier":"cpu","vramGb":-1})",
        R"({"tier":"cpu","vramGb":1.5})", R"({"tier":"cpu"})", R"({"vramGb":0})"}) {
    SCOPED_TRACE(body);
    // Refused: empty, unknown tier, negative or fractional VRAM, and either field missing.
    res = post("/providers/capability", session, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  const json s = state();
  EXPECT_EQ(s["heartbeats"], 1);
  // Only the valid report counts, and the refused ones left last and the account's tier at gpu and
  // 8.
  EXPECT_EQ(s["capability"], (json{{"reports", 1}, {"last", {{"tier", "gpu"}, {"vramGb", 8}}}}));
  EXPECT_EQ(me(session)["tier"], "gpu");
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["heartbeats"], 1);
}

TEST_F(StackTest, LeaderboardRanksByPointsAndFollowsEarnings) {
  start({.initial = 4, .interval = std::chrono::milliseconds(0)});
  const std::string session = sign_in();
  ASSERT_FALSE(session.empty());
  const std::string wallet = me(session)["walletAddress"];

  const auto board = [&] {
    // Read without a session: the board is public.
    auto res = backend_->Get("/leaderboard");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body) : json::array();
  };
  // Rank of the signed-in account's row, 0 when the row is absent.
  const auto place_of = [&](const json& rows) {
    for (const auto& row : rows) {
      if (row["walletAddress"] == wallet) return row["rank"].get<std::uint64_t>();
    }
    return std::uint64_t{0};
  };

  json rows = board();
  ASSERT_EQ(rows.size(), 5u);  // four rivals and the signed-in account
  // Ranks run 1 to n in row order, with points never rising down the list.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["rank"], i + 1);
    EXPECT_THAT(rows[i]["walletAddress"].get<std::string>(),
                ::testing::MatchesRegex("0x[0-9a-f]{40}"));
    if (i > 0) {
      EXPECT_GE(rows[i - 1]["points"], rows[i]["points"]);
    }
  }
  EXPECT_EQ(place_of(rows), 5u);
  EXPECT_EQ(me(session)["rank"], 5);

  // Four jobs (40 points) pass the last rival (30 points).
  for (int i = 0; i < 4; ++i) {
    auto res = get("/work", session);
    ASSERT_TRUE(res && res->status == 200);
    const json job = json::parse(res->body);
    // Any output is taken as long as its hash matches, so one fixed output serves all four jobs.
    res = submit(session, job["taskId"], "out", testing_stack::sha256_hex("out"));
    ASSERT_TRUE(res && res->status == 200);
  }
  rows = board();
  EXPECT_EQ(place_of(rows), 4u);
  // rows[3] is rank 4, the account's new place.
  EXPECT_EQ(rows[3]["points"], 4 * testing_stack::kPointsPerJob);
  EXPECT_EQ(rows[3]["jobsDone"], 4);
  EXPECT_EQ(me(session)["rank"], 4);
}

// The refill runs on the clock it is given, so the test moves time instead of waiting.
TEST(StackRefill, AddsOneJobPerIntervalUpToTheQueueLimit) {
  testing_issuer::Issuer issuer({.client_id = std::string(testing_stack::kDevClientId),
                                 .client_secret = std::string(testing_stack::kDevClientSecret)});
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // No initial jobs, one job per 3 s, at most 2 queued; the backend reads now through the lambda,
  // so each later now += moves its time.
  auto started = testing_stack::Backend::start({
      .port = 0,
      .issuer_url = issuer.url(),
      .jobs = {.initial = 0, .interval = std::chrono::seconds(3), .max_queued = 2},
      .now = [&now] { return now; },
      .unix_seconds = nullptr,
  });
  ASSERT_TRUE(started) << started.error();
  auto& backend = **started;
  // queued() goes only through state_json, so the counts below change with now alone, with no HTTP
  // request in between.
  const auto queued = [&] {
    return json::parse(backend.state_json())["jobs"]["queued"].get<int>();
  };

  EXPECT_EQ(queued(), 0);
  // 2999 ms is one short of the interval; the next 1 ms completes it.
  now += std::chrono::milliseconds(2999);
  EXPECT_EQ(queued(), 0);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(queued(), 1);
  // A long spell with nobody fetching fills the queue only to its limit...
  now += std::chrono::minutes(10);
  EXPECT_EQ(queued(), 2);

  // ...and banks nothing: once drained, the next job is one interval away.
  auto token = stack_test::fetch_id_token(issuer.url(), std::string(testing_stack::kDevClientId),
                                          std::string(testing_stack::kDevClientSecret));
  ASSERT_TRUE(token);
  auto client = stack_test::client(backend.url());
  auto res = client->Post("/auth", json{{"idToken", *token}}.dump(), kJson);
  ASSERT_TRUE(res && res->status == 200);
  const httplib::Headers bearer{
      {"Authorization", "Bearer " + json::parse(res->body)["session"].get<std::string>()}};
  // The two queued jobs carry ids 1 and 2, as task ids start at 1.
  for (int expected_id : {1, 2}) {
    res = client->Get("/work", bearer);
    ASSERT_TRUE(res && res->status == 200);
    EXPECT_EQ(json::parse(res->body)["taskId"], expected_id);
  }
  res = client->Get("/work", bearer);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  now += std::chrono::seconds(3);
  EXPECT_EQ(queued(), 1);

  // add_jobs is not held to max_queued: 1 queued plus 3 gives 4 with a limit of 2.
  backend.add_jobs(3);
  EXPECT_EQ(queued(), 4);
}

TEST(StackJobs, GeneratorMixesModelsAndWrongDigests) {
  // Twenty jobs cover every prompt and every branch of make_job: both models and both kinds of
  // wrong digest (5 and 15 upper case, 10 and 20 altered input).
  for (std::uint64_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const auto job = testing_stack::make_job(n);
    EXPECT_EQ(job.task_id, n);
    EXPECT_EQ(job.model, n % 2 == 1 ? "echo" : "llama3.2:1b");
    // The flag must tell the truth about the digest, or tests built on it would lie.
    EXPECT_EQ(job.hash_correct, job.input_hash == testing_stack::sha256_hex(job.input));
    EXPECT_EQ(job.hash_correct, n % 5 != 0);
    // 64 hex digits either way: upper-casing and rehashing keep the length.
    EXPECT_EQ(job.input_hash.size(), 64u);
  }
}

}  // namespace
