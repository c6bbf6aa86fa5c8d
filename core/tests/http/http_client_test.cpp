/*
 * Tests the HTTP client against local fixture servers, which record every request they receive so
 * tests can check what went on the wire. The tests cover how requests are built and sent, the
 * error text for each way a send or body can fail, bodies streamed in chunks with bounded
 * buffering, body-size limits, redirects, connection sharing between copies of a client,
 * resumption on the caller's executor, certificate checks and proxy settings from the environment.
 * Most tests drive a coroutine to completion through run_async. exchange wraps a send and a full
 * body read into an Outcome.
 */
#include "core/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/status.hpp"
#include "http/host_name.hpp"
#include "runtime/runtime.hpp"
#include "test_support/support.hpp"
#include "testing/http_fixture.hpp"
#include "testing/run_async.hpp"

namespace {

namespace asio = boost::asio;
namespace http = core::http;
using http_fixture::Mode;
using http_fixture::Reply;
using http_fixture::run_async;
using http_fixture::Server;
using namespace std::chrono_literals;

// A short silence bound, so the tests about replies that never come end quickly.
http::Client quick_client(http::ClientOptions o = {}) {
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
  // functions that return void.
  o.idle_timeout = 300ms;
  auto c = http::Client::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Sends and reads the whole body; the text is the body, or the failure line.
struct Outcome {
  int status = 0;
  std::string text;
  bool ok = false;
};

// The client and request are coroutine parameters taken by value, so the coroutine frame holds its
// own copies instead of references to exchange's arguments. A send failure yields status 0, and a
// body failure keeps the status that did arrive.
Outcome exchange(const http::Client& client, http::Request request) {
  return run_async([](http::Client client, http::Request request) -> asio::awaitable<Outcome> {
    auto r = co_await client.send(std::move(request));
    if (!r) co_return Outcome{0, r.error().text, false};
    auto body = co_await r->text();
    if (!body) co_return Outcome{r->status(), body.error().text, false};
    co_return Outcome{r->status(), *body, true};
  }(client, std::move(request)));
}

// Codes missing from the phrase table, such as 299 and 599, render as "<unknown status code>".
TEST(StatusRendering, UsesTheClassicPhrases) {
  struct Case {
    int code;
    const char* text;
  };
  for (const Case& c :
       {Case{200, "200 OK"}, Case{204, "204 No Content"}, Case{401, "401 Unauthorized"},
        Case{404, "404 Not Found"}, Case{409, "409 Conflict"}, Case{413, "413 Payload Too Large"},
        Case{418, "418 I'm a teapot"}, Case{422, "422 Unprocessable Entity"},
        Case{500, "500 Internal Server Error"}, Case{503, "503 Service Unavailable"},
        Case{299, "299 <unknown status code>"}, Case{599, "599 <unknown status code>"}}) {
    EXPECT_EQ(http::status_rendering(c.code), c.text) << c.code;
  }
}

// The target is sent byte for byte: the doubled slash and the percent escape are not normalised.
TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
  Server server;
  server.on("POST", "/a//b", Reply::json(R"({"ok":true})", 201));
  server.on("GET", "/q", Reply::with(200, "plain"));
  server.on("POST", "/beat", Reply::with(204));
  http::Client client;

  auto posted = exchange(
      client,
      http::Request::post(server.url() + "/a//b?x=%20y").bearer("tok").json(R"({"k":"v"})"));
  EXPECT_TRUE(posted.ok) << posted.text;
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.text, R"({"ok":true})");
  auto got = exchange(client, http::Request::get(server.url() + "/q").header("X-Tab", "a\tb"));
  EXPECT_EQ(got.text, "plain");
  auto beat = exchange(client, http::Request::post(server.url() + "/beat"));
  EXPECT_TRUE(beat.ok) << beat.text;
  EXPECT_EQ(beat.status, 204);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/a//b?x=%20y");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  // No Expect header is sent, even for a POST with a body.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("X-Tab"), "a\tb");
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
  // A POST without a body: an empty one, and no content type made up for it.
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].header("Content-Type"), std::nullopt);
  // No User-Agent header is added on the client's own account.
  EXPECT_EQ(seen[2].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[2].body, "");
}

// Every case fails with "builder error", and none reaches the server, as the zero request count
// confirms.
TEST(HttpClient, RefusesUnsafeHeadersAndBadUrlsBeforeSending) {
  Server server;
  server.on("GET", "/x", Reply::with(200, "reached"));
  http::Client client;
  struct Case {
    const char* what;
    http::Request request;
  };
  std::vector<Case> cases = {
      {"line feed in token", http::Request::get(server.url() + "/x").bearer("a\nX-Evil: 1")},
      {"carriage return", http::Request::get(server.url() + "/x").header("X-A", "a\rb")},
      {"nul", http::Request::get(server.url() + "/x").header("X-A", std::string("a\0b", 3))},
      {"DEL", http::Request::get(server.url() + "/x").header("X-A", "a\x7f")},
      {"unit separator", http::Request::get(server.url() + "/x").header("X-A", "a\x1f")},
      {"space in name", http::Request::get(server.url() + "/x").header("X A", "1")},
      {"empty name", http::Request::get(server.url() + "/x").header("", "1")},
      {"space in url", http::Request::get(server.url() + "/x y")},
      {"not a url", http::Request::get("no scheme here")},
      {"other scheme", http::Request::get("ftp://127.0.0.1/x")},
  };
  for (auto& c : cases) {
    auto out = exchange(client, c.request);
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_EQ(out.text, "builder error") << c.what;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A refused connection, a reset and a reply that never comes all produce the same text naming the
// URL. The silent case fails only because quick_client bounds idle time at 300 ms.
TEST(HttpClient, SendFailuresNameTheUrl) {
  Server raw(Mode::Raw);
  raw.on("GET", "/reset", Reply::connection_reset());
  raw.on("GET", "/never", Reply::never());
  auto client = quick_client();

  // A port nobody listens on: take one from a server that is gone again.
  std::string closed_url;
  {
    // The server closes at the end of the block, so its port is left with no listener.
    Server gone;
    closed_url = gone.url() + "/w";
  }
  for (const std::string& url : {closed_url, raw.url() + "/reset", raw.url() + "/never"}) {
    auto out = exchange(client, http::Request::get(url));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "error sending request for url (" + url + ")");
  }
}

// The text says "client error" for 4xx codes and "server error" for 5xx codes. A phrase from the
// server replaces the standard one, while a missing or empty phrase falls back to
// status_rendering: 599 with "" gives "599 <unknown status code>". Control characters are escaped,
// so "\r" appears as the two characters backslash and r.
TEST(HttpClient, StatusErrorTextsUseTheServersOwnPhraseWhenItDiffers) {
  Server raw(Mode::Raw);
  auto with_reason = [](int status, std::optional<std::string> reason) {
    Reply r = Reply::with(status, "body");
    r.reason = std::move(reason);
    return r;
  };
  raw.on("GET", "/401", with_reason(401, std::nullopt));
  raw.on("GET", "/404", with_reason(404, "Nothing Here"));
  raw.on("GET", "/503", with_reason(503, "Service Unavailable"));
  raw.on("GET", "/599", with_reason(599, ""));
  raw.on("GET", "/418", with_reason(418, "Short And Stout"));
  // A phrase with control characters in it cannot start a line of its own in a log.
  raw.on("GET", "/400", with_reason(400, "Bad\rX-Forged: 1\x1b[2J"));
  struct Case {
    const char* path;
    const char* text;
  };
  http::Client client;
  for (const Case& c : {Case{"/401", "HTTP status client error (401 Unauthorized)"},
                        Case{"/404", "HTTP status client error (404 Nothing Here)"},
                        Case{"/503", "HTTP status server error (503 Service Unavailable)"},
                        Case{"/599", "HTTP status server error (599 <unknown status code>)"},
                        Case{"/418", "HTTP status client error (418 Short And Stout)"},
                        Case{"/400", "HTTP status client error (400 Bad\\rX-Forged: 1\\x1b[2J)"}}) {
    std::string url = raw.url() + c.path;
    auto text = run_async([](http::Client client, std::string url) -> asio::awaitable<std::string> {
      auto r = co_await client.send(http::Request::get(url));
      if (!r) co_return "send failed: " + r.error().text;
      // The response itself arrived, so status_error is of kind Status rather than a send failure.
      auto e = r->status_error();
      EXPECT_EQ(e.kind, http::Error::Kind::Status);
      co_return e.text;
    }(client, url));
    EXPECT_EQ(text, std::string(c.text) + " for url (" + url + ")");
  }
}

// Header lookup ignores case: "x-thing" finds the X-Thing header.
TEST(HttpClient, ResponseExposesStatusReasonAndHeaders) {
  Server server;
  server.on("GET", "/h", Reply::with(200, "x").header("X-Thing", "42"));
  http::Client client;
  run_async([](http::Client client, std::string url) -> asio::awaitable<void> {
    auto r = co_await client.send(http::Request::get(url));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->reason(), "OK");
    EXPECT_EQ(r->url(), url);
    EXPECT_EQ(r->header("x-thing"), "42");
    EXPECT_EQ(r->header("X-Missing"), std::nullopt);
    // decode_error only builds the text for this URL; no body is read for it.
    EXPECT_EQ(r->decode_error().text, "error decoding response body for url (" + url + ")");
  }(client, server.url() + "/h"));
}

// Four early ends of a body: the connection closes after 100 of 1000 bytes, a stream is cut after
// 2 chunks, a stream goes silent past the 300 ms idle bound, and a reset comes after 10 bytes.
// Each one yields the body error text while keeping status 200.
TEST(HttpClient, BodiesThatEndInAFailureAreBodyErrors) {
  Server server;
  Reply cut = Reply::with(200, std::string(1000, 'a'));
  cut.cut_after = 100;
  server.on("GET", "/cut", cut);
  Reply cut_stream = Reply::stream({"one\n", "two\n", "three\n"});
  cut_stream.cut_after = 2;
  server.on("GET", "/cut-stream", cut_stream);
  Reply stall = Reply::stream({"first\n", "second\n"});
  stall.hold_after_chunks = 1;
  server.on("GET", "/stall", stall);
  Server raw(Mode::Raw);
  Reply reset = Reply::with(200, std::string(1000, 'b'));
  reset.cut_after = 10;
  reset.reset = true;
  raw.on("GET", "/reset-mid", reset);

  auto client = quick_client();
  for (const std::string& url : {server.url() + "/cut", server.url() + "/cut-stream",
                                 server.url() + "/stall", raw.url() + "/reset-mid"}) {
    auto out = exchange(client, http::Request::get(url));
    EXPECT_FALSE(out.ok) << url;
    EXPECT_EQ(out.status, 200) << url;
    EXPECT_EQ(out.text, "request or response body error for url (" + url + ")");
  }
}

// The pause between the server's writes keeps the pieces apart, while their concatenation must
// still equal the whole body.
TEST(HttpClient, ChunksArriveAsTheyComeAndAddUpToTheBody) {
  Server server;
  Reply r = Reply::stream({"{\"status\":\"pul", "ling\"}\n", "{\"status\":\"success\"}\n"});
  r.chunk_gap = 30ms;
  server.on("POST", "/api/pull", r);
  http::Client client;
  auto pieces = run_async(
      [](http::Client client, std::string url) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        auto resp = co_await client.send(http::Request::post(url).json("{}"));
        if (!resp) co_return got;
        for (;;) {
          auto c = co_await resp->chunk();
          // An error (!c) or the end of the body (!*c) ends the loop; otherwise **c is the next
          // piece.
          if (!c || !*c) break;
          got.push_back(**c);
        }
        co_return got;
      }(client, server.url() + "/api/pull"));
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "{\"status\":\"pulling\"}\n{\"status\":\"success\"}\n");
  // With the gaps the pieces cannot all arrive in one read.
  EXPECT_GE(pieces.size(), 2u);
}

TEST(HttpClient, ALargeBodySurvivesASlowReader) {
  // Far more than the client buffers before it holds curl back, read slowly in pieces.
  std::string big;
  // Appends comma-separated counters until the body reaches 6 MiB (6 << 20 = 6291456 bytes).
  for (int i = 0; big.size() < (6u << 20); ++i) big += std::to_string(i) + ",";
  Server server;
  server.on("GET", "/big", Reply::with(200, big));
  http::Client client;
  std::size_t largest = 0;  // piece, and so the most the client held for the reader
  auto got = run_async([](http::Client client, std::string url,
                          std::size_t& largest) -> asio::awaitable<std::string> {
    std::string all;
    auto resp = co_await client.send(http::Request::get(url));
    if (!resp) co_return resp.error().text;
    co_await runtime::real_sleep(100ms);  // let the buffer fill up and hold curl back
    for (;;) {
      auto c = co_await resp->chunk();
      if (!c) co_return c.error().text;
      if (!*c) break;
      largest = std::max(largest, (*c)->size());
      all += **c;
    }
    co_return all;
  }(client, server.url() + "/big", largest));
  EXPECT_EQ(got.size(), big.size());
  // EXPECT_TRUE keeps a mismatch from printing two multi-megabyte strings.
  EXPECT_TRUE(got == big);
  // The client holds about 1 MiB for a reader that lags, never the whole body.
  EXPECT_LE(largest, (1u << 20) + (64u << 10));
}

// With max_body_bytes at 1000, the 5000-byte body fails as a body error, while exactly 1000 bytes
// fits, so the limit is inclusive.
TEST(HttpClient, TextRefusesABodyOverTheLimit) {
  Server server;
  server.on("GET", "/big", Reply::with(200, std::string(5000, 'x')));
  server.on("GET", "/fits", Reply::with(200, std::string(1000, 'y')));
  http::ClientOptions o;
  o.max_body_bytes = 1000;
  auto client = *http::Client::create(std::move(o));
  auto big = exchange(client, http::Request::get(server.url() + "/big"));
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.text, "request or response body error for url (" + server.url() + "/big)");
  auto fits = exchange(client, http::Request::get(server.url() + "/fits"));
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.text.size(), 1000u);
}

// The stream stays held after its first chunk. The next request on the same client must still
// complete after the unread response is dropped.
TEST(HttpClient, DroppingAnUnreadResponseEndsItsTransfer) {
  Server server;
  Reply stall = Reply::stream({"part\n", "rest\n"});
  stall.hold_after_chunks = 1;
  server.on("GET", "/stream", stall);
  server.on("GET", "/next", Reply::with(200, "fine"));
  http::Client client;  // default bounds: only the drop can end the stalled transfer
  auto out = run_async([](http::Client client, std::string base) -> asio::awaitable<std::string> {
    {
      auto r = co_await client.send(http::Request::get(base + "/stream"));
      if (!r) co_return r.error().text;
    }  // dropped with its body unread and the server still holding
    auto next = co_await client.send(http::Request::get(base + "/next"));
    if (!next) co_return next.error().text;
    auto body = co_await next->text();
    co_return body ? *body : body.error().text;
  }(client, server.url()));
  EXPECT_EQ(out, "fine");
}

// A client follows redirects by default. A self-redirect ends in "error following redirect", and
// with follow_redirects off the 302 comes back with its Location header.
TEST(HttpClient, RedirectsAreFollowedOnlyWhenAllowed) {
  Server server;
  server.on("GET", "/from", Reply::with(302).header("Location", "/to"));
  server.on("GET", "/to", Reply::with(200, "arrived"));
  server.on("GET", "/loop", Reply::with(302).header("Location", "/loop"));

  http::Client follow;
  auto followed = exchange(follow, http::Request::get(server.url() + "/from"));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.text, "arrived");
  // curl follows every 3xx with a Location, whatever its code: the reply is the one at the
  // end, with its own headers, not the redirect's.
  server.on("GET", "/to", Reply::with(200, "arrived").header("X-Final", "yes"));
  for (int code = 300; code <= 399; ++code) {
    server.on("GET", "/any", Reply::with(code, "moved").header("Location", "/to"));
    auto out = run_async([](http::Client client, std::string url) -> asio::awaitable<std::string> {
      auto r = co_await client.send(http::Request::get(url));
      if (!r) co_return r.error().text;
      auto body = co_await r->text();
      co_return std::to_string(r->status()) + " " + r->header("X-Final").value_or("-") + " " +
          (body ? *body : body.error().text);
    }(follow, server.url() + "/any"));
    EXPECT_EQ(out, "200 yes arrived") << code;
  }
  auto loop = exchange(follow, http::Request::get(server.url() + "/loop"));
  EXPECT_EQ(loop.text, "error following redirect for url (" + server.url() + "/loop)");

  http::ClientOptions o;
  o.follow_redirects = false;
  auto stay = *http::Client::create(o);
  auto kept = run_async([](http::Client client, std::string url) -> asio::awaitable<std::string> {
    auto r = co_await client.send(http::Request::get(url));
    if (!r) co_return r.error().text;
    co_return std::to_string(r->status()) + " " + r->header("Location").value_or("-");
  }(stay, server.url() + "/from"));
  EXPECT_EQ(kept, "302 /to");
}

// a, a second request on a and a_copy all share one remote port, so copies share one connection
// pool. The separate client b opens its own connection.
TEST(HttpClient, OneClientIsOneConnectionPool) {
  Server server;
  server.on("GET", "/p", Reply::with(200, "p"));
  http::Client a;
  http::Client b;
  exchange(a, http::Request::get(server.url() + "/p"));
  exchange(a, http::Request::get(server.url() + "/p"));
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested.
  http::Client a_copy = a;
  exchange(a_copy, http::Request::get(server.url() + "/p"));
  exchange(b, http::Request::get(server.url() + "/p"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[0].remote_port, seen[2].remote_port);
  EXPECT_NE(seen[0].remote_port, seen[3].remote_port);
}

// Eight coroutines share one io_context that only this thread runs, so each one must resume on the
// home thread after every co_await. done can be a plain int because every increment runs on that
// thread.
TEST(HttpClient, ServesConcurrentTasksAndResumesEachOnItsOwnExecutor) {
  Server server;
  server.on("GET", "/c", Reply::with(200, "c"));
  asio::io_context io;  // outlives the client, whose loop posts to it
  http::Client client;
  const auto home = std::this_thread::get_id();
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        io,
        [](http::Client client, std::string url, std::thread::id home,
           int& done) -> asio::awaitable<void> {
          auto r = co_await client.send(http::Request::get(url));
          EXPECT_EQ(std::this_thread::get_id(), home);
          EXPECT_TRUE(r.has_value());
          if (!r) co_return;
          auto body = co_await r->text();
          EXPECT_EQ(std::this_thread::get_id(), home);
          EXPECT_EQ(body.value_or("?"), "c");
          ++done;
        }(client, server.url() + "/c", home, done),
        asio::detached);
  }
  // Returns once all eight coroutines have finished, or after 20 s at most.
  io.run_for(20s);
  EXPECT_EQ(done, 8);
}

// The default roots reject the fixture's certificate, the fixture's own CA accepts it, and a
// different CA rejects it before any request is sent. A request count of 1 therefore counts only
// the trusting request. A PEM that does not parse fails at create with "builder error".
TEST(HttpClient, CertificatesAreVerified) {
  Server tls(Mode::Https);
  tls.on("GET", "/s", Reply::with(200, "secret"));
  std::string url = tls.url() + "/s";

  auto untrusting = exchange(http::Client(), http::Request::get(url));
  EXPECT_FALSE(untrusting.ok);
  EXPECT_EQ(untrusting.text, "error sending request for url (" + url + ")");

  http::ClientOptions o;
  o.trusted_roots_pem = tls.ca_pem();
  auto trusting = exchange(*http::Client::create(o), http::Request::get(url));
  EXPECT_TRUE(trusting.ok) << trusting.text;
  EXPECT_EQ(trusting.text, "secret");

  // A root list with another authority in it does not vouch for this server.
  o.trusted_roots_pem = http_fixture::make_test_certificates().ca_pem;
  auto other = exchange(*http::Client::create(o), http::Request::get(url));
  EXPECT_EQ(other.text, "error sending request for url (" + url + ")");
  EXPECT_EQ(tls.request_count(), 1u);

  o.trusted_roots_pem = "not a certificate";
  auto bad = http::Client::create(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "builder error");
}

using test_support::ScopedEnv;

// Every proxy setting of the environment, cleared for a test and put back after it.
struct NoProxySettings {
  // A nullopt value unsets the variable for as long as the guard lives.
  ScopedEnv vars[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

// A forward proxy receives the absolute URL as its request target, so the route is keyed by the
// full URL, as the target check below confirms. One request goes through per variable, making
// three.
TEST(HttpClientProxy, TheEnvironmentsProxySettingsHoldForOtherHosts) {
  Server proxy;
  proxy.on("GET", "http://backend.invalid/me", Reply::with(200, "via proxy"));
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    NoProxySettings clean;
    ScopedEnv via(variable, proxy.url());
    // The proxy looks the name up, so it need not exist here.
    EXPECT_EQ(exchange(http::Client(), http::Request::get("http://backend.invalid/me")).text,
              "via proxy");
  }
  ASSERT_EQ(proxy.request_count(), 3u);
  EXPECT_EQ(proxy.requests()[0].target, "http://backend.invalid/me");

  // A host that no_proxy names is reached directly. It must be one found without a name
  // server: this machine's own name.
  const auto host = http_test::loopback_host_name();
  if (!host) GTEST_SKIP() << "this machine's name does not stand for a loopback address";
  Server server;
  server.on("GET", "/p", Reply::with(200, "direct"));
  const std::string url = "http://" + *host + ":" + std::to_string(server.port()) + "/p";
  // The proxy answers the direct URL too, so the reply text tells which path the request took.
  proxy.on("GET", url, Reply::with(200, "via proxy"));
  struct Case {
    const char* proxy_variable;
    const char* no_proxy_variable;
    std::string no_proxy;
    const char* text;
  };
  // An empty no_proxy excludes nothing. A list that names the host, the upper-case NO_PROXY naming
  // it, and "*" all send the request directly.
  for (const Case& c : {Case{"http_proxy", "no_proxy", "", "via proxy"},
                        Case{"http_proxy", "no_proxy", "example.org," + *host, "direct"},
                        Case{"all_proxy", "NO_PROXY", *host, "direct"},
                        Case{"all_proxy", "no_proxy", "*", "direct"}}) {
    SCOPED_TRACE(std::string(c.proxy_variable) + ", " + c.no_proxy_variable + "=" + c.no_proxy);
    NoProxySettings clean;
    ScopedEnv via(c.proxy_variable, proxy.url());
    ScopedEnv except(c.no_proxy_variable, c.no_proxy);
    EXPECT_EQ(exchange(http::Client(), http::Request::get(url)).text, c.text);
  }
  // Four proxied requests in total: the three above plus the empty no_proxy case.
  EXPECT_EQ(proxy.request_count(), 4u);
}

// A local peer (the model server, a sign-in's redirect) is reached directly, whatever proxy
// the environment names: here one that turns every request down.
TEST(HttpClientProxy, LoopbackPeersNeverGoThroughAProxy) {
  Server proxy;  // answers "404 no route" to whatever it is asked to forward
  Server server;
  server.on("GET", "/p", Reply::with(200, "direct"));
  const std::string port = std::to_string(server.port());
  const std::string nobody = std::to_string(test_support::unused_port());
  const std::vector<std::string> served = {"http://127.0.0.1:" + port + "/p",
                                           "http://localhost:" + port + "/p"};
  // Nothing listens there: the request fails on its own instead of reaching the proxy.
  const std::vector<std::string> unserved = {"http://127.0.0.2:" + nobody + "/p",
                                             "http://[::1]:" + nobody + "/p"};
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    NoProxySettings clean;
    ScopedEnv via(variable, proxy.url());
    for (const std::string& url : served) {
      EXPECT_EQ(exchange(http::Client(), http::Request::get(url)).text, "direct") << url;
    }
    for (const std::string& url : unserved) {
      EXPECT_EQ(exchange(http::Client(), http::Request::get(url)).text,
                "error sending request for url (" + url + ")");
    }
  }
  // Neither the served nor the unserved loopback URLs were ever forwarded to the proxy.
  EXPECT_EQ(proxy.request_count(), 0u);
}

}  // namespace

namespace {

// The coroutine runs on a separate pool, so the test thread can wait on its future. The server has
// the request, the reply is not ready within 50 ms, and it completes once the server releases it.
TEST(HttpClientHold, AHeldReplyArrivesOnceReleased) {
  Server server;
  Reply held = Reply::with(200, "late");
  held.hold = true;
  server.on("GET", "/held", held);
  http::Client client;
  auto done = asio::co_spawn(
      http_fixture::run_async_pool(),
      [](http::Client client, std::string url) -> asio::awaitable<std::string> {
        auto r = co_await client.send(http::Request::get(url));
        if (!r) co_return r.error().text;
        auto body = co_await r->text();
        co_return body ? *body : body.error().text;
      }(client, server.url() + "/held"),
      asio::use_future);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  server.release();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "late");
}

// The redirect names localhost and the target's port, a different host and port from the origin.
// The bearer token reaches the origin but is left off the request to the target.
TEST(HttpClientRedirect, TheTokenDoesNotFollowToAnotherHost) {
  Server target;
  target.on("GET", "/landing", Reply::with(200, "landed"));
  Server origin;
  origin.on("GET", "/start",
            Reply::with(302).header(
                "Location", "http://localhost:" + std::to_string(target.port()) + "/landing"));
  auto out =
      exchange(http::Client(), http::Request::get(origin.url() + "/start").bearer("secret-token"));
  EXPECT_EQ(out.text, "landed");
  ASSERT_EQ(origin.request_count(), 1u);
  EXPECT_EQ(origin.requests()[0].header("Authorization"), "Bearer secret-token");
  ASSERT_EQ(target.request_count(), 1u);
  EXPECT_EQ(target.requests()[0].header("Authorization"), std::nullopt);
}

}  // namespace
