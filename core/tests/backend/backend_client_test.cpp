/*
 * Tests BackendClient and post_auth against a local http_fixture Server that records every request
 * it receives, in arrival order. The tests check the exact request each operation sends: method,
 * path, bearer header, content type and JSON body. They also check how each status and body become
 * either a value or a CoreError with a specific kind and display text. Other cases cover reason
 * phrases, a 204 that carries a body, malformed or oversized bodies, connection resets, a token
 * containing a line feed, TLS refusal and base URLs used verbatim. Each call is driven to
 * completion by run_async, so the requests happen one at a time.
 */
#include "core/backend/backend_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http_fixture.hpp"
#include "testing/run_async.hpp"

namespace {

using core::CoreError;
using core::backend::BackendClient;
using core::backend::LeaderRow;
using core::backend::MeView;
using core::backend::ResultBody;
using core::backend::WorkItem;
using http_fixture::Mode;
using http_fixture::Reply;
using http_fixture::run_async;
using http_fixture::Server;
using Kind = CoreError::Kind;

// The canonical job reply; kItem below is the WorkItem that decoding it must produce, with fields
// in the order taskId, model, input, inputHash.
constexpr const char* kWork =
    R"({"taskId":42,"model":"llama3.2:1b","input":"hi","inputHash":"abc"})";
const WorkItem kItem{42, "llama3.2:1b", "hi", "abc"};

// The display text of a failure, or "ok" for a success.
template <class T>
std::string shown(const core::Result<T>& r) {
  // Folding a Result into one string lets each case compare success and the exact error text in a
  // single assertion.
  return r ? "ok" : r.error().to_string();
}

// Each test gets a fresh server with an empty request log. The client is built with token "tok",
// so every authorized request must carry "Bearer tok". The server is declared before the client
// because the client's initializer reads server.url().
struct BackendTest : testing::Test {
  Server server;
  BackendClient client{server.url(), "tok"};
  // Builds the absolute URL that the "for url (...)" error texts embed.
  std::string url(const std::string& path) const { return server.url() + path; }
};

// All seven operations run once, in the same order as the rows of expected below, because
// server.requests() is compared to those rows by index; reordering one list means reordering the
// other.
TEST_F(BackendTest, EachOperationSendsItsRequestExactly) {
  server.on("GET", "/work", Reply::with(204));
  server.on("POST", "/work/42/result", Reply::with(200));
  server.on("POST", "/heartbeat", Reply::with(200));
  server.on("POST", "/providers/capability", Reply::with(200));
  server.on("GET", "/me", Reply::json(R"({"walletAddress":"w","points":1,"jobsDone":2})"));
  server.on("GET", "/leaderboard", Reply::json("[]"));
  server.on("POST", "/auth", Reply::json(R"({"session":"s"})"));

  EXPECT_EQ(shown(run_async(client.fetch_work())), "ok");
  // The quote and the line feed in the output check JSON escaping: they must arrive as \" and \n
  // in the posted body.
  ResultBody body{"out \"q\"\n", "hash", 1500};
  EXPECT_EQ(shown(run_async(client.submit_result(42, body))), "ok");
  EXPECT_EQ(shown(run_async(client.heartbeat())), "ok");
  EXPECT_EQ(shown(run_async(client.set_capability({"gpu", 8}))), "ok");
  EXPECT_EQ(shown(run_async(client.get_me())), "ok");
  EXPECT_EQ(shown(run_async(client.leaderboard())), "ok");
  EXPECT_EQ(shown(run_async(core::backend::post_auth(server.url(), "id.token"))), "ok");

  struct Expect {
    const char* method;
    const char* target;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::string body;
  };
  // An empty optional means the header must be absent. The leaderboard and auth rows expect no
  // bearer, and the GETs and the heartbeat expect no Content-Type.
  const std::optional<std::string> bearer = "Bearer tok", none, json = "application/json";
  std::vector<Expect> expected = {
      {"GET", "/work", bearer, none, ""},
      {"POST", "/work/42/result", bearer, json,
       R"({"output":"out \"q\"\n","outputHash":"hash","execMs":1500})"},
      {"POST", "/heartbeat", bearer, none, ""},
      {"POST", "/providers/capability", bearer, json, R"({"tier":"gpu","vramGb":8})"},
      {"GET", "/me", bearer, none, ""},
      {"GET", "/leaderboard", none, none, ""},
      {"POST", "/auth", none, json, R"({"idToken":"id.token"})"},
  };
  auto seen = server.requests();
  // Asserted rather than expected, so the index loop below never reads past the end of the
  // recorded requests.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.target);
    EXPECT_EQ(seen[i].method, e.method);
    EXPECT_EQ(seen[i].target, e.target);
    EXPECT_EQ(seen[i].header("Authorization"), e.authorization);
    EXPECT_EQ(seen[i].header("Content-Type"), e.content_type);
    EXPECT_EQ(seen[i].body, e.body);
  }
  // Index 2 is the heartbeat in the call order above, so its bodiless POST still states a length
  // of zero.
  EXPECT_EQ(seen[2].header("Content-Length"), "0");  // the heartbeat's empty POST
}

// A 204 means no job, whatever the body; 200 and 201 decode a job. Any decode failure or other
// status is an Http error, shown as "GET /work: <code> <phrase>" rather than the "for url" form.
TEST_F(BackendTest, FetchWorkDecidesByStatus) {
  struct Case {
    int status;
    std::string body;
    std::optional<WorkItem> item;  // when the outcome is a job
    std::string shown;             // "ok" or the failure's display text
  };
  const std::string decode = "http: error decoding response body for url (" + url("/work") + ")";
  // The quoted "42" case shows that a string taskId is a decode error and is not coerced to a
  // number. 599 has no standard phrase, so it is shown as "<unknown status code>", and a 304
  // counts as a failure here.
  std::vector<Case> cases = {
      {204, kWork, std::nullopt, "ok"},
      {200, kWork, kItem, "ok"},
      {201, kWork, kItem, "ok"},
      {200, "", std::nullopt, decode},
      {200, "{not json", std::nullopt, decode},
      {200, R"({"taskId":"42","model":"m","input":"i","inputHash":"h"})", std::nullopt, decode},
      {404, kWork, std::nullopt, "http: GET /work: 404 Not Found"},
      {500, "", std::nullopt, "http: GET /work: 500 Internal Server Error"},
      {599, "", std::nullopt, "http: GET /work: 599 <unknown status code>"},
      {304, "", std::nullopt, "http: GET /work: 304 Not Modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Registering the same method and path again makes the newest reply the one served, so each
    // case sees only its own reply.
    server.on("GET", "/work", Reply::with(c.status, c.body));
    auto r = run_async(client.fetch_work());
    EXPECT_EQ(shown(r), c.shown);
    // On success the optional job itself is compared; on failure only the kind is checked, since
    // the text was compared above.
    if (r) {
      EXPECT_EQ(*r, c.item);
    } else {
      EXPECT_EQ(r.error().kind(), Kind::Http);
    }
  }
}

// Any 2xx succeeds and its body is ignored. A 422 becomes Rejected with the body's string
// "reason", and falls back to the word "rejected" when the body is not JSON or reason is not a
// string. A 409 has a fixed text whatever its body. Every other status, including a 400 carrying a
// reason, is an Http error.
TEST_F(BackendTest, SubmitResultRejectsOnlyOn409And422) {
  struct Case {
    int status;
    std::string body;
    std::string shown;
    Kind kind;
  };
  // For example, {"reason":5} fails the string check, so the text is "rejected: rejected", while
  // {"reason":""} keeps the empty string and shows "rejected: ".
  std::vector<Case> cases = {
      {200, "whatever", "ok", Kind::Http},
      {204, "", "ok", Kind::Http},
      {422, R"({"reason":"stale"})", "rejected: stale", Kind::Rejected},
      {422, R"({"reason":""})", "rejected: ", Kind::Rejected},
      // The reason as the backend sent it; only a log line escapes it.
      {422, R"({"reason":"line1\nline2\u001b[31m\t\u00e9"})",
       "rejected: line1\nline2\x1b[31m\t\u00e9", Kind::Rejected},
      {422, "", "rejected: rejected", Kind::Rejected},
      {422, "<html>nope</html>", "rejected: rejected", Kind::Rejected},
      {422, R"({"reason":null})", "rejected: rejected", Kind::Rejected},
      {422, R"({"reason":5})", "rejected: rejected", Kind::Rejected},
      {409, R"({"reason":"ignored"})", "rejected: job not assigned / replay", Kind::Rejected},
      {500, "", "http: POST /work/42/result: 500 Internal Server Error", Kind::Http},
      {404, "", "http: POST /work/42/result: 404 Not Found", Kind::Http},
      {413, "", "http: POST /work/42/result: 413 Payload Too Large", Kind::Http},
      {400, R"({"reason":"bad"})", "http: POST /work/42/result: 400 Bad Request", Kind::Http},
  };
  const ResultBody body{"o", "h", 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.on("POST", "/work/42/result", Reply::with(c.status, c.body));
    auto r = run_async(client.submit_result(42, body));
    EXPECT_EQ(shown(r), c.shown);
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
}

// Both calls succeed on 2xx and on a final 3xx. Any 4xx or 5xx produces "HTTP status client error"
// or "HTTP status server error" with the code, its phrase and the full URL.
TEST_F(BackendTest, HeartbeatAndCapabilityFailOnlyOnErrorStatuses) {
  struct Case {
    int status;
    std::string text;  // after "http: ", before " for url (...)"; empty: success
  };
  std::vector<Case> cases = {
      {200, ""},
      {204, ""},
      {304, ""},  // a final 3xx
      {300, ""},
      {401, "HTTP status client error (401 Unauthorized)"},
      {422, "HTTP status client error (422 Unprocessable Entity)"},
      {503, "HTTP status server error (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.on("POST", "/heartbeat", Reply::with(c.status));
    server.on("POST", "/providers/capability", Reply::with(c.status));
    auto beat = run_async(client.heartbeat());
    auto cap = run_async(client.set_capability({"cpu", 0}));
    if (c.text.empty()) {
      EXPECT_EQ(shown(beat), "ok");
      EXPECT_EQ(shown(cap), "ok");
    } else {
      // The two operations share the status-to-text rule and differ only in the URL at the end.
      EXPECT_EQ(shown(beat), "http: " + c.text + " for url (" + url("/heartbeat") + ")");
      EXPECT_EQ(shown(cap), "http: " + c.text + " for url (" + url("/providers/capability") + ")");
    }
  }
}

// A Raw server controls the status line itself. The error keeps the server's own phrase (401
// "Session Expired", not "Unauthorized"), and an empty phrase on 599 falls back to "<unknown
// status code>".
TEST(BackendStatusText, CarriesTheServersOwnReasonPhraseOrNone) {
  Server raw(Mode::Raw);
  Reply r = Reply::with(401);
  r.reason = "Session Expired";
  raw.on("POST", "/heartbeat", r);
  Reply unknown = Reply::with(599);
  unknown.reason = "";
  raw.on("GET", "/me", unknown);
  BackendClient client(raw.url(), "tok");
  EXPECT_EQ(
      shown(run_async(client.heartbeat())),
      "http: HTTP status client error (401 Session Expired) for url (" + raw.url() + "/heartbeat)");
  EXPECT_EQ(
      shown(run_async(client.get_me())),
      "http: HTTP status server error (599 <unknown status code>) for url (" + raw.url() + "/me)");
}

// The second iteration shows that the stray body after the 204 does not spoil a later call on the
// same client.
TEST(BackendNoContent, FetchWorkAnswered204WithABodyIsNoJob) {
  Server raw(Mode::Raw);  // sends the body after the 204 for real
  raw.on("GET", "/work", Reply::json(kWork, 204));
  BackendClient client(raw.url(), "tok");
  for (int i = 0; i < 2; ++i) {
    auto r = run_async(client.fetch_work());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, std::nullopt);
  }
}

// Unknown fields such as "extra" are ignored and a negative lastHeartbeat is kept as sent. A reply
// missing points, or a 204 with no body, fails to decode; unlike fetch_work, get_me has no "no
// content" outcome.
TEST_F(BackendTest, GetMeReadsTheAccountRecord) {
  server.on("GET", "/me",
            Reply::json(R"({"walletAddress":"0xabc","tier":"gpu","vramGb":8,"points":120,)"
                        R"("jobsDone":7,"rank":3,"lastHeartbeat":-5,"extra":{"x":[1]}})"));
  auto me = run_async(client.get_me());
  ASSERT_TRUE(me.has_value()) << me.error().to_string();
  // MeView's field order: walletAddress, tier, vramGb, points, jobsDone, rank, lastHeartbeat.
  EXPECT_EQ(*me, (MeView{"0xabc", "gpu", 8, 120, 7, 3, -5}));

  struct Case {
    int status;
    std::string body;
    std::string shown;
  };
  const std::string at = " for url (" + url("/me") + ")";
  std::vector<Case> cases = {
      {204, "", "http: error decoding response body" + at},
      {200, R"({"walletAddress":"w","jobsDone":1})", "http: error decoding response body" + at},
      {401, "", "http: HTTP status client error (401 Unauthorized)" + at},
      {500, "", "http: HTTP status server error (500 Internal Server Error)" + at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.on("GET", "/me", Reply::with(c.status, c.body));
    EXPECT_EQ(shown(run_async(client.get_me())), c.shown);
  }
}

// Rows come back in the order the server sent them (rank 2 before rank 1), with no sorting, and
// the request carries no Authorization header.
TEST_F(BackendTest, LeaderboardKeepsOrderAndSendsNoToken) {
  server.on("GET", "/leaderboard",
            Reply::json(R"([{"rank":2,"walletAddress":"b","points":5,"jobsDone":1},)"
                        R"({"rank":1,"walletAddress":"a","points":9,"jobsDone":3}])"));
  auto rows = run_async(client.leaderboard());
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<LeaderRow>{{2, "b", 5, 1}, {1, "a", 9, 3}}));
  // Exactly one request so far, so index 0 is this leaderboard call.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);

  server.on("GET", "/leaderboard", Reply::json("[]"));
  auto empty = run_async(client.leaderboard());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::string at = " for url (" + url("/leaderboard") + ")";
  // A bare object where an array is expected fails, and so does an array whose second element is
  // an empty object: one bad row fails the whole list.
  server.on("GET", "/leaderboard", Reply::json(R"({"rank":1})"));
  EXPECT_EQ(shown(run_async(client.leaderboard())), "http: error decoding response body" + at);
  server.on("GET", "/leaderboard",
            Reply::json(R"([{"rank":1,"walletAddress":"a","points":9,"jobsDone":3},{}])"));
  EXPECT_EQ(shown(run_async(client.leaderboard())), "http: error decoding response body" + at);
  server.on("GET", "/leaderboard", Reply::with(502));
  EXPECT_EQ(shown(run_async(client.leaderboard())),
            "http: HTTP status server error (502 Bad Gateway)" + at);
}

// A session string comes back only on 200 or 201 with a "session" field. Every failure has kind
// Auth, including a 401 that carries a valid body, an unfollowed 302, a missing field and an
// unreachable host.
TEST_F(BackendTest, PostAuthReportsEveryFailureAsAuth) {
  struct Case {
    int status;
    std::string body;
    std::string shown;
  };
  std::vector<Case> cases = {
      {200, R"({"session":"sess-1"})", "ok"},
      {201, R"({"session":"sess-1"})", "ok"},
      {401, R"({"session":"sess-1"})", "auth: POST /auth: 401 Unauthorized"},
      {302, "", "auth: POST /auth: 302 Found"},
      {500, "", "auth: POST /auth: 500 Internal Server Error"},
      {200, R"({"token":"x"})",
       "auth: error decoding response body for url (" + url("/auth") + ")"},
      {200, "", "auth: error decoding response body for url (" + url("/auth") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.on("POST", "/auth", Reply::with(c.status, c.body));
    auto r = run_async(core::backend::post_auth(server.url(), "id"));
    EXPECT_EQ(shown(r), c.shown);
    if (r) {
      EXPECT_EQ(*r, "sess-1");
    } else {
      EXPECT_EQ(r.error().kind(), Kind::Auth);
    }
  }

  // The server is destroyed at the end of the inner scope, so its URL no longer answers and
  // post_auth fails while sending.
  std::string gone_url;
  {
    Server gone;
    gone_url = gone.url();
  }
  auto unreachable = run_async(core::backend::post_auth(gone_url, "id"));
  EXPECT_EQ(shown(unreachable), "auth: error sending request for url (" + gone_url + "/auth)");
}

TEST_F(BackendTest, ATokenWithALineFeedIsNeverSent) {
  server.on("GET", "/work", Reply::json(kWork));
  // A token containing a line feed stops every token-bearing call with "builder error" before
  // anything is sent, so the server's count stays at zero.
  BackendClient bad(server.url(), "tok\nX-Injected: 1");
  const std::string builder = "http: builder error";
  EXPECT_EQ(shown(run_async(bad.fetch_work())), builder);
  EXPECT_EQ(shown(run_async(bad.submit_result(1, ResultBody{"o", "h", 1}))), builder);
  EXPECT_EQ(shown(run_async(bad.heartbeat())), builder);
  EXPECT_EQ(shown(run_async(bad.set_capability({"cpu", 0}))), builder);
  EXPECT_EQ(shown(run_async(bad.get_me())), builder);
  EXPECT_EQ(server.request_count(), 0u);
  // The leaderboard carries no token, so the same client still reaches it.
  server.on("GET", "/leaderboard", Reply::json("[]"));
  EXPECT_EQ(shown(run_async(bad.leaderboard())), "ok");
}

// The Https server presents a self-signed certificate. Both the client and post_auth fail as send
// errors, and the count stays at zero because no request gets past the handshake.
TEST(BackendTls, ASelfSignedServerIsRefused) {
  Server tls(Mode::Https);
  tls.on("GET", "/work", Reply::json(kWork));
  tls.on("POST", "/auth", Reply::json(R"({"session":"s"})"));
  BackendClient client(tls.url(), "tok");
  EXPECT_EQ(shown(run_async(client.fetch_work())),
            "http: error sending request for url (" + tls.url() + "/work)");
  EXPECT_EQ(shown(run_async(core::backend::post_auth(tls.url(), "id"))),
            "auth: error sending request for url (" + tls.url() + "/auth)");
  EXPECT_EQ(tls.request_count(), 0u);
}

// The base URL is joined to each path verbatim. The doubled slash and the encoded %2F pass
// through, and a trailing slash yields "//work". The largest 64-bit task id, 18446744073709551615,
// appears in full in the path.
TEST(BackendUrls, TheBaseUrlIsNeverAltered) {
  Server server;
  for (const std::string base : {"/api//v1%2F", "/trailing/"}) {
    server.on("GET", base + "/work", Reply::json(kWork));
    server.on("POST", base + "/work/18446744073709551615/result", Reply::with(200));
    server.on("GET", base + "/leaderboard", Reply::json("[]"));
    BackendClient client(server.url() + base, "tok");
    // base_url() returns the string as given, with no normalizing.
    EXPECT_EQ(client.base_url(), server.url() + base);
    EXPECT_EQ(shown(run_async(client.fetch_work())), "ok");
    EXPECT_EQ(shown(run_async(client.submit_result(18446744073709551615u, ResultBody{}))), "ok");
    EXPECT_EQ(shown(run_async(client.leaderboard())), "ok");
  }
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, testing::ElementsAre("/api//v1%2F/work",
                                            "/api//v1%2F/work/18446744073709551615/result",
                                            "/api//v1%2F/leaderboard", "/trailing//work",
                                            "/trailing//work/18446744073709551615/result",
                                            "/trailing//leaderboard"));
}

// Malformed content (binary bytes, a second JSON value, 200000 levels of nesting) is a decode
// error. A short or cut-off body, or a 65 << 20 = 68157440-byte body, is a body error. The 4 << 20
// = 4194304-byte input at the end still decodes, so these cases place any size cap between 4 MiB
// and 65 MiB.
TEST_F(BackendTest, HostileBodiesEndInTheHttpLayersTexts) {
  const std::string me_url = url("/me");
  const std::string decode = "http: error decoding response body for url (" + me_url + ")";
  const std::string broken = "http: request or response body error for url (" + me_url + ")";
  struct Case {
    const char* what;
    Reply reply;
    std::string shown;
  };
  Reply truncated = Reply::json(R"({"walletAddress":"w","points":1,"jobsDone":2})");
  truncated.cut_after = 20;
  Reply cut_stream =
      Reply::stream({R"({"walletAddress":"w",)", R"("points":1,)", "\"jobsDone\":2}"});
  cut_stream.cut_after = 2;
  std::vector<Case> cases = {
      {"binary garbage", Reply::with(200, std::string("\x00\xff\x1b[2J{\x80", 8)), decode},
      {"second value", Reply::json(R"({"walletAddress":"w","points":1,"jobsDone":2} {})"), decode},
      {"deep nesting", Reply::json(std::string(200000, '[') + std::string(200000, ']')), decode},
      {"truncated", truncated, broken},
      {"stream cut off", cut_stream, broken},
      {"oversized", Reply::with(200, std::string(std::size_t{65} << 20, 'x')), broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("GET", "/me", c.reply);
    EXPECT_EQ(shown(run_async(client.get_me())), c.shown);
  }
  // A large record that is within bounds still reads.
  std::string big_input(std::size_t{4} << 20, 'p');
  // The input length is compared, not its contents, to show nothing was cut from the 4 MiB string.
  server.on(
      "GET", "/work",
      Reply::json(R"({"taskId":1,"model":"m","input":")" + big_input + R"(","inputHash":"h"})"));
  auto work = run_async(client.fetch_work());
  ASSERT_TRUE(work.has_value()) << work.error().to_string();
  ASSERT_TRUE(work->has_value());
  EXPECT_EQ((*work)->input.size(), big_input.size());
}

// A reset before any reply counts as a send failure; a reset after part of the body has arrived is
// a body error.
TEST(BackendReset, AConnectionResetIsASendFailure) {
  Server raw(Mode::Raw);
  raw.on("GET", "/work", Reply::connection_reset());
  Reply mid = Reply::json(kWork);
  mid.cut_after = 10;
  mid.reset = true;
  raw.on("GET", "/me", mid);
  BackendClient client(raw.url(), "tok");
  EXPECT_EQ(shown(run_async(client.fetch_work())),
            "http: error sending request for url (" + raw.url() + "/work)");
  EXPECT_EQ(shown(run_async(client.get_me())),
            "http: request or response body error for url (" + raw.url() + "/me)");
}

}  // namespace
