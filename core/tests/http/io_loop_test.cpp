// How clients' transfers are driven: by the process's one I/O thread, whatever executors send
// them and whether those still exist, at no cost in threads and at a fixed one in descriptors;
// which redirects a client confined to its origin follows, and the paths where curl's sockets
// go away.
#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

using test_support::open_fd_count;
using test_support::thread_count;

// Waits, bounded, until pred() holds; its last word.
template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (pred()) return true;
  }
  return pred();
}

// Status and body, or the failure line.
std::string fetch(const http::Client& client, http::Request request) {
  return run_async([](http::Client client, http::Request request) -> asio::awaitable<std::string> {
    auto r = co_await client.send(std::move(request));
    if (!r) co_return r.error().text;
    auto body = co_await r->text();
    co_return std::to_string(r->status()) + " " + (body ? *body : body.error().text);
  }(client, std::move(request)));
}

// The status and body (or failure line) of one request, sent from a coroutine on `io`.
std::string fetch_on(asio::io_context& io, const http::Client& client, std::string url) {
  std::string out = "never ran";
  asio::co_spawn(
      io,
      [](http::Client client, std::string url, std::string& out) -> asio::awaitable<void> {
        auto r = co_await client.send(http::Request::get(url));
        if (!r) {
          out = r.error().text;
          co_return;
        }
        auto body = co_await r->text();
        out = std::to_string(r->status()) + " " + (body ? *body : body.error().text);
      }(client, std::move(url), out),
      asio::detached);
  io.restart();
  io.run();
  return out;
}

// The threads of this process that carry the given name.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// However many clients there are, and from however many contexts they are used at once, one
// I/O thread drives them all; the coroutines are resumed on their own executors.
TEST(HttpLoop, OneIOThreadDrivesEveryClient) {
  Server server;
  server.on("GET", "/p", Reply::with(200, "p"));
  EXPECT_EQ(fetch(http::Client(), http::Request::get(server.url() + "/p")), "200 p");
  std::vector<http::Client> clients(6);
  asio::io_context io;
  asio::thread_pool pool(3);
  const std::size_t threads = thread_count();
  std::vector<std::future<std::string>> done;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto task = [](http::Client client, std::string url) -> asio::awaitable<std::string> {
      auto r = co_await client.send(http::Request::get(url));
      if (!r) co_return r.error().text;
      auto body = co_await r->text();
      co_return std::to_string(r->status()) + " " + (body ? *body : body.error().text);
    }(clients[i], server.url() + "/p");
    if (i % 2 == 0) {
      done.push_back(asio::co_spawn(io, std::move(task), asio::use_future));
    } else {
      done.push_back(asio::co_spawn(pool, std::move(task), asio::use_future));
    }
  }
  io.run();
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(d.get(), "200 p");
  }
  EXPECT_EQ(threads_named("http-io"), 1u);
  EXPECT_EQ(thread_count(), threads);
  pool.join();
}

// One client used from one context after another, each gone before the client: the next
// request starts wherever it is sent from, and the pooled connection goes on serving.
TEST(HttpLoop, AClientOutlivesTheContextsItWasUsedOn) {
  Server server;
  server.on("GET", "/p", Reply::with(200, "p"));
  const http::Client client;
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    EXPECT_EQ(fetch_on(io, client, server.url() + "/p"), "200 p") << i;
  }
  EXPECT_EQ(fetch(client, http::Request::get(server.url() + "/p")), "200 p");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.remote_port, seen[0].remote_port);
}

// Transfers still waiting when the context that sent them is destroyed: the client goes on
// serving, from any other executor, within its own bounds.
TEST(HttpLoop, AClientWhoseContextIsDestroyedMidTransferServesItsNextRequest) {
  // Its connections close after each reply, so the ones of the lost coroutines (which keep
  // their client) do not hold the server open at the end.
  Server server(Mode::Raw);
  Reply held = Reply::with(200, "late");
  held.hold = true;
  server.on("GET", "/held", held);
  server.on("GET", "/p", Reply::with(200, "p"));
  http::ClientOptions o;
  o.connect_timeout = 2s;
  o.request_timeout = 5s;
  const auto client = *http::Client::create(o);
  {
    asio::io_context io;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          io,
          [](http::Client client, std::string url) -> asio::awaitable<void> {
            auto r = co_await client.send(http::Request::get(url));
            ADD_FAILURE() << "the destroyed context ran on: " << (r ? "reply" : r.error().text);
          }(client, server.url() + "/held"),
          asio::detached);
    }
    std::thread runner([&io] { io.run(); });
    EXPECT_TRUE(server.wait_for_requests(2));
    io.stop();
    runner.join();
  }  // destroyed with both transfers waiting
  runtime::Runtime rt(2);
  auto next = asio::co_spawn(
      rt.executor(),
      [](http::Client client, std::string url) -> asio::awaitable<std::string> {
        auto r = co_await client.send(http::Request::get(url));
        if (!r) co_return r.error().text;
        auto body = co_await r->text();
        co_return std::to_string(r->status()) + " " + (body ? *body : body.error().text);
      }(client, server.url() + "/p"),
      asio::use_future);
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);  // a hang guard only
  EXPECT_EQ(next.get(), "200 p");
}

// A peer of our own that answers each request on a connection it keeps alive, then closes the
// connection a moment later, as servers do with idle keep-alive connections.
class ClosingPeer {
 public:
  ClosingPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingPeer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/k"; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      [[maybe_unused]] auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
      ::close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A pooled connection that its peer closes while another request of the same client waits:
// the closed socket must neither keep waking the client (it is level-triggered) nor be used
// again.
TEST(HttpLoop, APooledConnectionClosedByItsPeerIsLetGoAndReplaced) {
  ClosingPeer peer;
  Server server;
  Reply slow = Reply::stream({"a", "b", "c", "d", "e"});
  slow.chunk_gap = 100ms;
  server.on("GET", "/slow", slow);
  const http::Client client;
  EXPECT_EQ(fetch(client, http::Request::get(peer.url())), "200 ok");

  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(client, http::Request::get(server.url() + "/slow")), "200 abcde");
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // Waiting is not spinning: a busy loop on the dead socket would burn the whole wait.
  EXPECT_LT(cpu_seconds() - cpu_before, wall / 2);

  EXPECT_EQ(fetch(client, http::Request::get(peer.url())), "200 ok");
  EXPECT_EQ(peer.connections(), 2);
}

// Names looked up through curl's resolver: its socket pair comes and goes with each lookup,
// closed by curl itself, and neither that nor its numbers coming back for other sockets may
// lose a request or leave a descriptor behind.
TEST(HttpLoop, HostNamesLookedUpByTheResolverLeaveNothingBehind) {
  const auto host = http_test::loopback_host_name();
  if (!host) GTEST_SKIP() << "this machine's name does not stand for a loopback address";
  Server server;
  server.on("GET", "/p", Reply::with(200, "p"));
  const std::string url = "http://" + *host + ":" + std::to_string(server.port()) + "/p";
  EXPECT_EQ(fetch(http::Client(), http::Request::get(url)), "200 p");  // warmed up
  ASSERT_TRUE(eventually([&] {
    const std::size_t before = open_fd_count();
    std::this_thread::sleep_for(50ms);
    return open_fd_count() == before;
  }));
  const std::size_t base_fds = open_fd_count();
  for (int i = 0; i < 20; ++i) {
    const http::Client client;  // a lookup for each new client
    EXPECT_EQ(fetch(client, http::Request::get(url)), "200 p") << i;
    EXPECT_EQ(fetch(client, http::Request::get(url)), "200 p") << i;
  }
  EXPECT_TRUE(eventually([&] { return open_fd_count() == base_fds; }))
      << open_fd_count() << " open, " << base_fds << " before";
}

TEST(HttpLoop, ClientsStartNoThreadOfTheirOwnAndCloseTheirConnectionsWhenDropped) {
  Server server;
  server.on("GET", "/p", Reply::with(200, "p"));
  fetch(http::Client(), http::Request::get(server.url() + "/p"));  // everything warmed up
  ASSERT_TRUE(eventually([&] {
    const std::size_t before = open_fd_count();
    std::this_thread::sleep_for(50ms);
    return open_fd_count() == before;
  }));
  const std::size_t base_threads = thread_count();
  const std::size_t base_fds = open_fd_count();

  {
    // Fewer than the server's worker threads, so every kept-alive connection gets one.
    std::vector<http::Client> clients(6);
    for (auto& c : clients) {
      EXPECT_EQ(fetch(c, http::Request::get(server.url() + "/p")), "200 p");
    }
    EXPECT_EQ(thread_count(), base_threads);
    EXPECT_GT(open_fd_count(), base_fds);  // the pools hold their connections
    auto seen = server.requests();
    ASSERT_GE(seen.size(), 7u);
    for (std::size_t i = 2; i < seen.size(); ++i) {
      EXPECT_NE(seen[i].remote_port, seen[i - 1].remote_port);  // each client its own
    }
  }
  EXPECT_TRUE(eventually([&] { return open_fd_count() == base_fds; }))
      << open_fd_count() << " open, " << base_fds << " before";
  EXPECT_EQ(thread_count(), base_threads);
}

TEST(HttpLoop, AClientConfinedToItsOriginFollowsOnlyRedirectsThatStayThere) {
  Server other;
  other.on("GET", "/to", Reply::with(200, "elsewhere"));
  Server server;
  server.on("GET", "/to", Reply::with(200, "here"));
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* what;
    std::string location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"relative path", "/to", true},
      {"same origin spelled out", "http://127.0.0.1:" + port + "/to", true},
      {"same origin, host in capitals", "HTTP://127.0.0.1:" + port + "/to", true},
      {"another port", other.url() + "/to", false},
      {"another host name for the same address", "http://localhost:" + port + "/to", false},
      {"another scheme", "https://127.0.0.1:" + port + "/to", false},
      {"no host", "http:///to", false},
  };
  http::ClientOptions o;
  o.same_origin_redirects = true;
  auto client = *http::Client::create(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("GET", "/from", Reply::with(307).header("Location", c.location));
    const std::string url = server.url() + "/from";
    EXPECT_EQ(fetch(client, http::Request::get(url)),
              c.followed ? "200 here" : "error following redirect for url (" + url + ")");
  }
  EXPECT_EQ(other.request_count(), 0u);

  // Without the confinement the same client settings follow anywhere.
  server.on("GET", "/from", Reply::with(307).header("Location", other.url() + "/to"));
  EXPECT_EQ(fetch(http::Client(), http::Request::get(server.url() + "/from")), "200 elsewhere");
}

// Many clients at once, from several threads, each dropped at its own moment: some with the
// reply read, some mid-body, some before any reply came, some against a peer that resets.
// Run under the sanitizers this is where sockets closed under a pending wait, timers of a
// dropped client and callbacks of a removed transfer would show.
TEST(HttpLoop, ClientsAndResponsesDroppedAtAnyMomentLeaveTheLoopSound) {
  Server server;
  server.on("GET", "/ok", Reply::with(200, std::string(3000, 'o')));
  Reply stall = Reply::stream({"part\n", "rest\n"});
  stall.hold_after_chunks = 1;
  server.on("GET", "/stall", stall);
  Server raw(Mode::Raw);
  raw.on("GET", "/reset", Reply::connection_reset());
  Reply cut = Reply::with(200, std::string(5000, 'c'));
  cut.cut_after = 100;
  cut.reset = true;
  raw.on("GET", "/cut", cut);
  raw.on("GET", "/never", Reply::never());

  asio::thread_pool pool(4);
  std::vector<std::future<std::string>> done;
  done.reserve(24);
  for (int i = 0; i < 24; ++i) {
    done.push_back(asio::co_spawn(
        pool,
        [](int i, std::string http_base, std::string raw_base) -> asio::awaitable<std::string> {
          http::ClientOptions o;
          o.idle_timeout = 2s;
          auto client = *http::Client::create(o);
          switch (i % 5) {
            case 0: {
              auto r = co_await client.send(http::Request::get(http_base + "/ok"));
              if (!r) co_return r.error().text;
              auto body = co_await r->text();
              co_return body ? std::to_string(body->size()) : body.error().text;
            }
            case 1: {  // dropped mid-body with the server still holding
              auto r = co_await client.send(http::Request::get(http_base + "/stall"));
              if (!r) co_return r.error().text;
              auto first = co_await r->chunk();
              co_return first&&* first ? "got a piece" : "no piece";
            }
            case 2: {
              auto r = co_await client.send(http::Request::get(raw_base + "/reset"));
              co_return r ? "reply" : "failed";
            }
            case 3: {
              // The reset may overtake the headers; either way the reply is not whole.
              auto r = co_await client.send(http::Request::get(raw_base + "/cut"));
              if (!r) co_return "cut";
              auto body = co_await r->text();
              co_return body ? "whole" : "cut";
            }
            default: {  // the silence bound ends it
              auto r = co_await client.send(http::Request::get(raw_base + "/never"));
              co_return r ? "reply" : "failed";
            }
          }
        }(i, server.url(), raw.url()),
        asio::use_future));
  }
  const char* expected[] = {"3000", "got a piece", "failed", "cut", "failed"};
  for (std::size_t i = 0; i < done.size(); ++i) {
    ASSERT_EQ(done[i].wait_for(20s), std::future_status::ready) << i;
    EXPECT_EQ(done[i].get(), expected[i % 5]) << i;
  }
  pool.join();
  // A new client is still served after all that.
  EXPECT_EQ(fetch(http::Client(), http::Request::get(server.url() + "/ok")).size(), 4u + 3000u);
}

}  // namespace
