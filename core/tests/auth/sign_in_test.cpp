// Whole sign-ins against the stand-in issuer, with a stand-in browser in place of the user's.
#include "core/auth/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/oidc.hpp"
#include "core/base/base64.hpp"
#include "testing/browser.hpp"
#include "testing/issuer.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::auth::SignInOptions;
using testing::HasSubstr;
using testing::StartsWith;
using testing_issuer::Fault;

// This is the listener's reply after a good callback. Content-Length 85 is 12 bytes of opening
// tags, 59 of text and 14 of closing tags. Tests compare it byte for byte.
constexpr std::string_view kSignedInReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 85\r\nConnection: close\r\n\r\n"
    "<html><body>Signed in. You can close this window and return to the app.</body></html>";
// This is the reply to any request that is not the callback; the sign-in keeps waiting after
// sending it.
constexpr std::string_view kIgnoredReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// The port of the listener, read from the redirect_uri of an authorization URL.
int listener_port(const std::string& authorization_url) {
  std::smatch m;
  std::regex re("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)&");
  if (!std::regex_search(authorization_url, m, re)) return 0;
  return std::stoi(m[1]);
}

// A connection to the listener that sends `bytes` (perhaps none) and then neither sends more nor
// closes, as browsers' speculative connections do.
class HeldConnection {
 public:
  // A failed connect or short send closes the socket and sets fd_ to -1, so reply() then returns
  // nullopt at once. SO_RCVTIMEO bounds each recv at 10 s. An empty `bytes` sends zero bytes,
  // which counts as a full send.
  explicit HeldConnection(int port, std::string_view bytes = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Every byte the listener sent once it closed the connection; none when the connection
  // failed or the listener kept it open for 10 s.
  std::optional<std::string> reply() const {
    // The loop reads until recv returns 0, meaning the peer closed. Any recv error, including the
    // 10 s timeout, gives nullopt. A listener that closed without replying gives "", which is
    // distinct from one that stayed open.
    if (fd_ < 0) return std::nullopt;
    std::string out;
    char buf[512];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// This awaitable completes at once with success. The opener returns it, so sign_in moves on while
// the script runs on its own thread.
asio::awaitable<std::expected<void, std::string>> launched() {
  co_return std::expected<void, std::string>{};
}

// A browser that runs its script on a thread of its own once the sign-in opens a URL, and keeps
// what it saw.
class Browser {
 public:
  using Script = std::function<void(Browser&, const std::string& url)>;

  // By default: load the page and follow the redirect, as a user's browser would.
  explicit Browser(Script script =
                       [](Browser& b, const std::string& url) {
                         b.visit = testing_browser::visit(url);
                       })
      : script_(std::move(script)) {}
  // The script threads are joined before the members they write through the Browser reference are
  // destroyed.
  ~Browser() { join(); }

  // Waits for the script to end (its sockets have time limits), so that what it saw can be read.
  void join() {
    // Tests read visit and raw_replies only after this join, because scripts write them from their
    // own threads without taking mu_.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The returned function captures `this`, so the Browser must outlive the sign-in. Each call
  // records the URL and starts one script thread under mu_, which also guards threads_ against
  // concurrent calls.
  core::auth::BrowserOpener opener() {
    return [this](const std::string& url) {
      std::lock_guard lock(mu_);
      urls.push_back(url);
      threads_.emplace_back([this, url] { script_(*this, url); });
      return launched();
    };
  }

  std::vector<std::string> urls;
  std::optional<testing_browser::Visit> visit;
  std::vector<std::optional<std::string>> raw_replies;

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class SignInTest : public testing::Test {
 protected:
  // Runs one sign-in to its end, bounded so that a fault cannot hang the suite.
  core::Result<std::string> run(Browser& browser, SignInOptions options = {}) {
    // The issuer URL and opener are always overwritten, so a test's options can change only the
    // other fields, such as timeouts.
    options.issuer_url = issuer.url();
    options.open_browser = browser.opener();
    // A callback_timeout left at its default becomes 20 s, shorter than the 30 s wait below. A
    // sign-in that never sees a callback therefore fails on its own first. A value the test set is
    // kept.
    if (options.callback_timeout == SignInOptions{}.callback_timeout)
      options.callback_timeout = 20s;
    auto future =
        asio::co_spawn(pool,
                       core::auth::sign_in(issuer.options().client_id,
                                           issuer.options().client_secret, std::move(options)),
                       asio::use_future);
    // The test aborts rather than returning, because the coroutine still on the pool holds the
    // browser's opener and the options refer to this fixture. Leaving the test would leave it
    // running against destroyed objects.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "sign-in did not end";
      std::abort();
    }
    auto result = future.get();
    // The browser is joined before returning, so the caller can read what the script recorded.
    browser.join();
    return result;
  }

  testing_issuer::Issuer issuer;
  asio::thread_pool pool{2};
};

TEST_F(SignInTest, EndsInAVerifiedIdTokenAfterTheSignedInPage) {
  Browser browser;
  const auto token = run(browser);
  ASSERT_TRUE(token) << token.error().to_string();

  // The token is the issuer's, for this client, with the nonce of the authorization request.
  ASSERT_EQ(std::count(token->begin(), token->end(), '.'), 2);
  // The middle segment of header.payload.signature is decoded as unpadded Base64url JSON. Only its
  // claims are inspected here.
  const auto claims = nlohmann::json::parse(*core::base64::decode_url(
      token->substr(token->find('.') + 1, token->rfind('.') - token->find('.') - 1)));
  EXPECT_EQ(claims["aud"], issuer.options().client_id);

  ASSERT_TRUE(browser.visit && browser.visit->callback);
  EXPECT_EQ(browser.visit->callback->raw, kSignedInReply);

  // The authorization request: exactly these keys, in this order.
  ASSERT_EQ(browser.urls.size(), 1u);
  // The issuer records each query as ordered pairs, so the key list checks order as well as
  // presence.
  const auto auths = issuer.authorization_requests();
  ASSERT_EQ(auths.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : auths[0].params) keys.push_back(k);
  EXPECT_THAT(keys,
              testing::ElementsAre("response_type", "client_id", "state", "code_challenge",
                                   "code_challenge_method", "redirect_uri", "scope", "nonce"));
  // The lambda returns the first value for the key, or "<absent>" when there is none, so a missing
  // key shows up clearly in a failed comparison.
  const auto param = [&](const testing_issuer::Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
      if (k == key) return v;
    }
    return std::string("<absent>");
  };
  const auto& query = auths[0].params;
  EXPECT_EQ(param(query, "response_type"), "code");
  EXPECT_EQ(param(query, "client_id"), issuer.options().client_id);
  EXPECT_EQ(param(query, "code_challenge_method"), "S256");
  EXPECT_EQ(param(query, "scope"), "openid openid email profile");
  EXPECT_THAT(browser.urls[0], HasSubstr("&scope=openid+openid+email+profile&"));
  // 22 characters is the length of 16 random bytes in unpadded Base64url.
  EXPECT_EQ(param(query, "state").size(), 22u);
  EXPECT_EQ(param(query, "nonce").size(), 22u);
  EXPECT_EQ(claims["nonce"], param(query, "nonce"));

  // The redirect URI has no path, and the token request repeats it exactly.
  const std::string redirect_uri = param(query, "redirect_uri");
  // The pattern requires a non-zero port with no leading zero and nothing after it, meaning no
  // path and no trailing slash.
  EXPECT_TRUE(std::regex_match(redirect_uri, std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*")))
      << redirect_uri;
  const auto tokens = issuer.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(param(tokens[0].params, "redirect_uri"), redirect_uri);
  EXPECT_EQ(param(tokens[0].params, "grant_type"), "authorization_code");
  const std::string verifier = param(tokens[0].params, "code_verifier");
  // The verifier's S256 challenge must equal the code_challenge sent earlier, which ties the token
  // request to this same attempt.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(core::auth::oidc::s256_challenge(verifier), param(query, "code_challenge"));
  EXPECT_EQ(tokens[0].authorization,
            core::auth::oidc::basic_authorization(issuer.options().client_id,
                                                  issuer.options().client_secret));
}

// The two attempts' parameters are compared position by position, which relies on both having the
// same keys in the same order. A different redirect_uri means each attempt listened on a new port.
TEST_F(SignInTest, EachAttemptHasItsOwnPortStateNonceAndVerifier) {
  Browser first, second;
  ASSERT_TRUE(run(first));
  ASSERT_TRUE(run(second));
  const auto auths = issuer.authorization_requests();
  ASSERT_EQ(auths.size(), 2u);
  for (std::size_t i = 0; i < auths[0].params.size(); ++i) {
    const auto& [key, value] = auths[0].params[i];
    if (key == "state" || key == "nonce" || key == "code_challenge" || key == "redirect_uri") {
      EXPECT_NE(value, auths[1].params[i].second) << key;
    }
  }
}

// prefix_only is set for texts whose ending carries detail that varies. PrintTo gives test output
// the case name instead of raw bytes.
struct RefusedCase {
  const char* name;
  Fault fault;
  std::string_view error;  // the whole text, or its start when `prefix_only`
  bool prefix_only;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedSignIn : public SignInTest, public testing::WithParamInterface<RefusedCase> {};

// Each fault must end the sign-in with an Auth-kind error whose text starts with the failing step,
// such as "id_token verify: " or "discover: ".
TEST_P(RefusedSignIn, FailsWithTheStepsText) {
  issuer.set_fault(GetParam().fault);
  Browser browser;
  const auto result = run(browser);
  ASSERT_FALSE(result) << "a refused sign-in returned a token";
  EXPECT_EQ(result.error().kind(), core::CoreError::Kind::Auth);
  if (GetParam().prefix_only) {
    EXPECT_THAT(result.error().text(), StartsWith(std::string(GetParam().error)));
  } else {
    EXPECT_EQ(result.error().text(), GetParam().error);
  }
}

// The final lambda names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedSignIn,
    testing::Values(
        RefusedCase{"BadSignature", Fault::BadSignature,
                    "id_token verify: signature verification failed", true},
        RefusedCase{"UnknownKid", Fault::UnknownKid,
                    "id_token verify: no key of the issuer matches kid no-such-key", false},
        RefusedCase{"AlgNone", Fault::AlgNone, "id_token verify: unsigned token (alg none) refused",
                    false},
        RefusedCase{"Hs256KeyedWithPublicKey", Fault::Hs256WithPublicKey,
                    "id_token verify: HS256 refused", true},
        RefusedCase{"WrongIssuer", Fault::WrongIssuer, "id_token verify: issuer mismatch", false},
        RefusedCase{"WrongAudience", Fault::WrongAudience,
                    "id_token verify: the audience does not include the client", false},
        RefusedCase{"SeveralAudiencesNoAzp", Fault::SeveralAudiencesNoAzp,
                    "id_token verify: several audiences and no authorized party", false},
        RefusedCase{"Expired", Fault::Expired, "id_token verify: the token has expired", false},
        RefusedCase{"WrongNonce", Fault::WrongNonce, "id_token verify: nonce mismatch", false},
        RefusedCase{"NoIdToken", Fault::NoIdToken, "provider returned no id_token", false},
        RefusedCase{"DocumentNamesAnotherIssuer", Fault::DocumentIssuerMismatch,
                    "discover: issuer mismatch", true},
        RefusedCase{"NoTokenEndpoint", Fault::NoTokenEndpoint,
                    "exchange_code config: no token endpoint in the provider metadata", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The browser still receives the signed-in page before state is compared. The empty token request
// list shows that the code was never exchanged after the mismatch.
TEST_F(SignInTest, StateMismatchFailsAfterTheSignedInPageAndBeforeTheExchange) {
  issuer.set_fault(Fault::StateCaseSwapped);
  Browser browser;
  const auto result = run(browser);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "CSRF state mismatch");
  ASSERT_TRUE(browser.visit && browser.visit->callback);
  EXPECT_EQ(browser.visit->callback->raw, kSignedInReply);
  EXPECT_TRUE(issuer.token_requests().empty()) << "the code was used despite the wrong state";
}

// The listener answers the error redirect with a failure page holding the provider's text. The
// sign-in error carries that text unescaped. In the escaped case the body is 12 + 16 + 31 + 14 =
// 73 bytes.
TEST_F(SignInTest, ProviderErrorShowsTheFailurePage) {
  struct Case {
    std::string error;
    std::string reply;
  };
  const Case cases[] = {
      {"access_denied",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 55\r\nConnection: "
       "close\r\n\r\n<html><body>Sign-in failed: access_denied</body></html>"},
      // Escaped in the page, so the issuer's text cannot become markup; the length counts the
      // escaped bytes.
      {"<script>&'\"",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 73\r\nConnection: "
       "close\r\n\r\n<html><body>Sign-in failed: &lt;script&gt;&amp;&#x27;&quot;</body></html>"},
  };
  issuer.set_fault(Fault::ErrorRedirect);
  for (const auto& c : cases) {
    // The same issuer serves both cases, so the error value is set anew before each run, and each
    // run gets a fresh browser.
    issuer.set_error_value(c.error);
    Browser browser;
    const auto result = run(browser);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "provider error: " + c.error);
    ASSERT_TRUE(browser.visit && browser.visit->callback);
    EXPECT_EQ(browser.visit->callback->raw, c.reply);
  }
}

// Each request is sent on its own connection before the real visit. Each must get exactly the 204
// reply, and the sign-in must still finish. The requests cover favicon paths with and without a
// query or a case difference, paths without both code and state, truncated or empty lines, a
// connection with no bytes, and tabs in place of spaces.
TEST_F(SignInTest, IrrelevantRequestsGet204AndTheWaitGoesOn) {
  const std::vector<std::string> requests = {
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /favicon.ico?x=1 HTTP/1.1\r\n\r\n",
      "GET /Favicon.ico HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET /?code=C HTTP/1.1\r\n\r\n",
      "GET\r\n",
      "\r\n",
      "",  // a connection that closes without a byte
      "GET\t/?state=S\tHTTP/1.1\r\n",
  };
  // The raw exchanges run one after another on the script thread, followed by the normal visit.
  Browser browser([&](Browser& b, const std::string& url) {
    const int port = listener_port(url);
    for (const auto& r : requests) b.raw_replies.push_back(testing_browser::raw_exchange(port, r));
    b.visit = testing_browser::visit(url);
  });
  const auto token = run(browser);
  ASSERT_TRUE(token) << token.error().to_string();
  ASSERT_EQ(browser.raw_replies.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(browser.raw_replies[i], std::string(kIgnoredReply)) << "request: " << requests[i];
  }
}

// Unlike the requests above, these faults in reading the request line end the whole sign-in with
// an error naming that read. The faults are invalid UTF-8, 8192 bytes with no line feed, and a
// partial line followed by silence.
TEST_F(SignInTest, RequestLineFailuresEndTheSignIn) {
  struct Case {
    const char* name;
    std::string bytes;
    bool keep_open;  // send nothing and stay connected
    std::string error;
  };
  const Case cases[] = {
      {"not UTF-8", "GET /?code=\xff HTTP/1.1\r\n", false,
       "read request line: stream did not contain valid UTF-8"},
      {"no line feed in 8192 bytes", "GET /" + std::string(8192, 'a'), false,
       "read request line: longer than 8192 bytes"},
      {"stalled after part of a line", "GET /?code=C", true,
       "read request line: no complete line within 200 ms"},
  };
  for (const auto& c : cases) {
    Browser browser([&](Browser&, const std::string& url) {
      const int port = listener_port(url);
      // The connection stays open, so the listener rather than the test must end the stall. Its
      // reply is read only to wait for that.
      if (c.keep_open) {
        // Connected, then stalled until the listener gives up on it.
        HeldConnection(port, c.bytes).reply();
      } else {
        testing_browser::raw_exchange(port, c.bytes);
      }
    });
    SignInOptions options;
    // A 200 ms bound makes the stalled case end quickly, and the expected error text quotes this
    // bound.
    options.request_line_timeout = 200ms;
    const auto result = run(browser, options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

// Browsers open connections ahead of need and may never send on them.
TEST_F(SignInTest, SilentConnectionsGet204AndTheWaitGoesOn) {
  std::vector<std::optional<std::string>> replies;
  Browser browser([&](Browser& b, const std::string& url) {
    const int port = listener_port(url);
    // reply() blocks until the listener closes each silent connection, so the three are served one
    // after another, each after first_byte_timeout.
    for (int i = 0; i < 3; ++i) replies.push_back(HeldConnection(port).reply());
    b.visit = testing_browser::visit(url);
  });
  SignInOptions options;
  // 100 ms is far below HeldConnection's 10 s receive limit, so each silent connection gets its
  // 204 rather than nullopt.
  options.first_byte_timeout = 100ms;
  const auto token = run(browser, options);
  ASSERT_TRUE(token) << token.error().to_string();
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) EXPECT_EQ(reply, std::string(kIgnoredReply));
}

TEST_F(SignInTest, SilentConnectionsDoNotHoldBackTheRedirect) {
  std::vector<std::unique_ptr<HeldConnection>> silent;
  Browser browser([&](Browser& b, const std::string& url) {
    const int port = listener_port(url);
    // The 50 connections stay open in `silent` while the visit runs, and none of them sends a
    // byte.
    for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<HeldConnection>(port));
    b.visit = testing_browser::visit(url);
  });
  // Bounds far beyond the test's: only handling them side by side lets the redirect through.
  SignInOptions options;
  options.first_byte_timeout = 60s;
  options.request_line_timeout = 60s;
  const auto token = run(browser, options);
  ASSERT_TRUE(token) << token.error().to_string();
  ASSERT_TRUE(browser.visit && browser.visit->callback);
  EXPECT_EQ(browser.visit->callback->raw, kSignedInReply);
  // The end of the sign-in closed them, unanswered.
  ASSERT_EQ(silent.size(), 50u);
  // "" means closed with no reply bytes. nullopt would mean still open after 10 s, or failed.
  for (const auto& connection : silent) EXPECT_EQ(connection->reply(), "");
}

TEST_F(SignInTest, WaitWithoutACallbackEnds) {
  // The script does nothing, so the listener waits its 100 ms and the sign-in reports closing
  // without a callback.
  Browser browser([](Browser&, const std::string&) {});
  SignInOptions options;
  options.callback_timeout = 100ms;
  const auto result = run(browser, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "listener closed before callback");
}

// Each case changes one option, and the error must start with the failing step: open browser,
// issuer url, or discover. run() is not used here because it would overwrite the changed
// issuer_url and opener.
TEST_F(SignInTest, SetupFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(SignInOptions&)> change;
    std::string error_start;
  };
  const Case cases[] = {
      {"browser launch",
       [](SignInOptions& o) {
         // The launcher reports failure without opening anything, and its message must reach the
         // error text after "open browser: ".
         o.open_browser = [](std::string) -> asio::awaitable<std::expected<void, std::string>> {
           co_return std::unexpected(std::string("no handler for https"));
         };
       },
       "open browser: no handler for https"},
      {"plain http issuer off loopback",
       [](SignInOptions& o) { o.issuer_url = "http://accounts.example"; }, "issuer url: "},
      {"issuer not a URL", [](SignInOptions& o) { o.issuer_url = "accounts.example"; },
       "issuer url: relative URL without a base"},
      {"issuer unreachable", [](SignInOptions& o) { o.issuer_url = "http://127.0.0.1:1"; },
       "discover: error sending request for url "
       "(http://127.0.0.1:1/.well-known/openid-configuration)"},
  };
  for (const auto& c : cases) {
    Browser browser;
    SignInOptions options;
    options.issuer_url = issuer.url();
    options.open_browser = browser.opener();
    options.callback_timeout = 20s;
    c.change(options);
    auto future = asio::co_spawn(pool, core::auth::sign_in("id", "secret", std::move(options)),
                                 asio::use_future);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.name;
    const auto result = future.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().text(), StartsWith(c.error_start)) << c.name;
  }
}

}  // namespace

namespace {

// The sign-in's client trusts the built-in public roots only: an issuer with a certificate of
// its own is refused, and reached once that certificate is what the client trusts.
TEST(SignInTls, TrustsOnlyItsOwnRoots) {
  // Without custom roots, discovery over TLS fails and no URL is opened. With the issuer's own
  // certificate as trusted_roots_pem, discovery succeeds and the browser is given one https
  // authorization URL. The script that does nothing then lets the 100 ms callback wait end the
  // attempt.
  testing_issuer::Options tls_options;
  tls_options.tls = true;
  testing_issuer::Issuer issuer(tls_options);
  asio::thread_pool pool(2);
  // Each attempt returns the result together with the URLs the browser received. The browser joins
  // its threads when it leaves the lambda.
  const auto attempt = [&](std::optional<std::string> roots) {
    Browser browser([](Browser&, const std::string&) {});
    SignInOptions options;
    options.issuer_url = issuer.url();
    options.open_browser = browser.opener();
    options.callback_timeout = 100ms;
    options.trusted_roots_pem = std::move(roots);
    auto future = asio::co_spawn(pool, core::auth::sign_in("id", "secret", std::move(options)),
                                 asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) std::abort();
    return std::pair{future.get(), browser.urls};
  };

  const auto [refused, no_urls] = attempt(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "discover: error sending request for url (" + issuer.url() +
                                        "/.well-known/openid-configuration)");
  EXPECT_TRUE(no_urls.empty());

  // Discovery over TLS went through: the browser was sent to the issuer's https endpoint.
  const auto [waited, urls] = attempt(issuer.certificate_pem());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "listener closed before callback");
  ASSERT_EQ(urls.size(), 1u);
  // The authorization endpoint comes from the issuer's metadata, so this prefix proves that
  // discovery read it over TLS.
  EXPECT_THAT(urls[0], StartsWith(issuer.url() + "/o/oauth2/v2/auth?response_type=code&"));
}

}  // namespace
