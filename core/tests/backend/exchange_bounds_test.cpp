// What the backend client does with peers that redirect elsewhere or never finish a reply.
#include "core/backend/backend_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/support.hpp"
#include "testing/http_fixture.hpp"
#include "testing/run_async.hpp"

namespace {

namespace asio = boost::asio;
using core::backend::BackendClient;
using core::backend::ResultBody;
using http_fixture::Mode;
using http_fixture::Reply;
using http_fixture::run_async;
using http_fixture::Server;
using namespace std::chrono_literals;

template <class T>
std::string shown(const core::Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(BackendRedirect, OnlyRedirectsWithinTheBackendsOriginAreFollowed) {
  Server elsewhere;
  elsewhere.on("POST", "/work/42/result", Reply::with(200));
  elsewhere.on("GET", "/me", Reply::json(R"({"walletAddress":"w","points":1,"jobsDone":2})"));
  Server backend;
  const std::string result_url = backend.url() + "/work/42/result";
  const std::string me_url = backend.url() + "/me";
  const ResultBody body{"out", "hash", 300};
  BackendClient client(backend.url(), "tok");

  // The result re-posted to another host would be lost to the backend, which never saw it.
  backend.on("POST", "/work/42/result",
             Reply::with(307).header("Location", elsewhere.url() + "/work/42/result"));
  EXPECT_EQ(shown(run_async(client.submit_result(42, body))),
            "http: error following redirect for url (" + result_url + ")");
  backend.on("GET", "/me", Reply::with(302).header("Location", elsewhere.url() + "/me"));
  EXPECT_EQ(shown(run_async(client.get_me())),
            "http: error following redirect for url (" + me_url + ")");
  backend.on("POST", "/auth", Reply::with(308).header("Location", elsewhere.url() + "/auth"));
  EXPECT_EQ(shown(run_async(core::backend::post_auth(backend.url(), "id"))),
            "auth: error following redirect for url (" + backend.url() + "/auth)");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // Within the backend's origin a redirect is followed, the body posted again.
  backend.on("POST", "/work/42/result", Reply::with(307).header("Location", "/v2/result"));
  backend.on("POST", "/v2/result", Reply::with(200));
  EXPECT_EQ(shown(run_async(client.submit_result(42, body))), "ok");
  auto seen = backend.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/v2/result");
  EXPECT_EQ(seen.back().body, R"({"output":"out","outputHash":"hash","execMs":300})");
}

// curl follows any 3xx that names a Location, whatever the code; none of them may take a
// request to another origin, and none may pass the other origin's reply off as the backend's.
TEST(BackendRedirect, NoRedirectCodeTakesARequestToAnotherOrigin) {
  Server elsewhere;
  elsewhere.on("POST", "/work/42/result", Reply::with(200));
  elsewhere.on("GET", "/work/42/result", Reply::with(200));
  elsewhere.on("GET", "/me", Reply::json(R"({"walletAddress":"w","points":1,"jobsDone":2})"));
  Server backend;
  const BackendClient client(backend.url(), "tok");
  const ResultBody body{"out", "hash", 300};
  for (int code = 300; code <= 399; ++code) {
    SCOPED_TRACE(code);
    backend.on("GET", "/me", Reply::with(code).header("Location", elsewhere.url() + "/me"));
    backend.on("POST", "/work/42/result",
               Reply::with(code).header("Location", elsewhere.url() + "/work/42/result"));
    EXPECT_EQ(shown(run_async(client.get_me())),
              "http: error following redirect for url (" + backend.url() + "/me)");
    EXPECT_EQ(shown(run_async(client.submit_result(42, body))),
              "http: error following redirect for url (" + backend.url() + "/work/42/result)");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(backend.request_count(), 200u);
}

using test_support::open_fd_count;
using test_support::thread_count;

// A peer that never finishes its reply, polled the way the page polls the leaderboard: each
// call makes its own client, each ends at the deadline with the text of where it stalled, and
// nothing piles up however long it goes on.
TEST(BackendDeadline, DrippingPeersEndAtTheDeadlineAndLeaveNothingBehind) {
  auto options = core::backend::backend_http_options();
  ASSERT_TRUE(options.request_timeout.has_value());
  EXPECT_LE(*options.request_timeout, 60s);
  options.request_timeout = 300ms;

  Reply headers_drip = Reply::with(200);
  headers_drip.drip_headers = 50ms;
  Reply body_drip = Reply::stream(std::vector<std::string>(1000, "["));
  body_drip.chunk_gap = 50ms;
  struct Case {
    const char* what;
    Reply reply;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"one header line at a time", headers_drip, "http: error sending request for url ("},
      // Past the whole-exchange bound the request counts as not sent, body begun or not.
      {"one body byte at a time", body_drip, "http: error sending request for url ("},
  };
  // Whatever the process makes once (the task pool, the I/O thread) is made before counting.
  Server warm;
  warm.on("GET", "/leaderboard", Reply::json("[]"));
  EXPECT_EQ(shown(run_async(BackendClient(warm.url(), "", options).leaderboard())), "ok");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server peer(Mode::Raw);
    peer.on("GET", "/leaderboard", c.reply);
    const std::string expected = c.text + peer.url() + "/leaderboard)";
    auto call = [&] {
      return asio::co_spawn(
          http_fixture::run_async_pool(),
          [](std::string base, core::http::ClientOptions o) -> asio::awaitable<std::string> {
            const BackendClient client(base, "", std::move(o));
            co_return shown(co_await client.leaderboard());
          }(peer.url(), options),
          asio::use_future);
    };
    // Back where it was once the peer has seen each connection go (it notices at its next
    // byte): the peer's threads end, the clients' sockets are closed.
    auto settled = [&](std::size_t want_threads, std::size_t want_fds) {
      for (int i = 0; i < 300; ++i) {
        if (thread_count() <= want_threads && open_fd_count() <= want_fds) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    // What earlier exchanges left may close a moment later.
    std::size_t base_threads = thread_count();
    std::size_t base_fds = open_fd_count();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      if (thread_count() == base_threads && open_fd_count() == base_fds) break;
      base_threads = thread_count();
      base_fds = open_fd_count();
    }

    constexpr std::size_t kAtOnce = 12;
    std::size_t sent = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<std::future<std::string>> calls;
      for (std::size_t i = 0; i < kAtOnce; ++i) calls.push_back(call());
      sent += kAtOnce;
      ASSERT_TRUE(peer.wait_for_requests(sent));
      // The peer serves each connection on a thread of its own; the clients add none.
      EXPECT_LE(thread_count(), base_threads + kAtOnce);
      for (auto& f : calls) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), expected);
      }
      EXPECT_TRUE(settled(base_threads, base_fds))
          << "round " << round << ": " << thread_count() << " threads (" << base_threads
          << " before), " << open_fd_count() << " open files (" << base_fds << " before)";
    }
  }
}

}  // namespace
