// The sign-in flow and its loopback listener.
#include "core/auth/sign_in.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/auth/callback_target.hpp"
#include "core/auth/oidc.hpp"
#include "core/auth/whatwg_url.hpp"
#include "core/base/text.hpp"

namespace core::auth {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kIgnoredReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kSignedInPage =
    "<html><body>Signed in. You can close this window and return to the app.</body></html>";

std::string page_reply(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      page.size(), page);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct ListenerOutcome {
  std::optional<CallbackOutcome::Code> code;  // none: the wait ended without a callback
};

void close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// What the connections of one wait share. Connections are handled side by side, so that one
// that is slow to speak cannot hold back the browser's redirect behind it; the first that
// decides the wait (a code, a provider error, a failure) wakes the waiter.
struct WaitState {
  explicit WaitState(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  bool decided = false;
  std::optional<Result<ListenerOutcome>> result;  // set once the deciding reply is written
  asio::steady_timer wake;
  std::vector<std::weak_ptr<tcp::socket>> open;  // closed when the wait ends
};

struct ConnectionBounds {
  std::chrono::milliseconds first_byte;
  std::chrono::milliseconds request_line;
};

// The request line: up to and including the first line feed, or what came before the peer
// closed. A connection that sends nothing within the first-byte bound, like one that closes
// without a byte, gives the empty line.
asio::awaitable<Result<std::string>> read_request_line(tcp::socket& socket,
                                                       ConnectionBounds bounds) {
  asio::steady_timer first_byte(socket.get_executor());
  first_byte.expires_after(bounds.first_byte);
  asio::steady_timer whole_line(socket.get_executor());
  whole_line.expires_after(bounds.request_line);
  std::array<char, kRequestLineLimit> buffer{};
  std::size_t filled = 0;
  while (true) {
    auto got =
        co_await (socket.async_read_some(
                      asio::buffer(buffer.data() + filled, buffer.size() - filled), kTuple) ||
                  whole_line.async_wait(kTuple) || first_byte.async_wait(kTuple));
    if (got.index() == 2) co_return std::string();  // silent so far: nothing was sent
    if (got.index() == 1) {
      co_return std::unexpected(CoreError::auth(fmt::format(
          "read request line: no complete line within {} ms", bounds.request_line.count())));
    }
    auto [ec, n] = std::get<0>(got);
    bool ended = false;
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      co_return std::unexpected(CoreError::auth("read request line: " + ec.message()));
    }
    // Once the peer has spoken, only the bound of the whole line applies.
    first_byte.expires_at(asio::steady_timer::time_point::max());
    const std::string_view fresh(buffer.data() + filled, n);
    const auto lf = fresh.find('\n');
    filled += n;
    std::size_t length = filled;
    if (lf != std::string_view::npos) {
      length = filled - n + lf + 1;
      ended = true;
    }
    if (ended) {
      std::string line(buffer.data(), length);
      if (!core::text::is_valid_utf8(line)) {
        co_return std::unexpected(
            CoreError::auth("read request line: stream did not contain valid UTF-8"));
      }
      co_return line;
    }
    if (filled == buffer.size()) {
      co_return std::unexpected(CoreError::auth(
          fmt::format("read request line: longer than {} bytes", kRequestLineLimit)));
    }
  }
}

// A failed or stalled write is not the sign-in's failure: the handling goes on as if the reply
// had been sent. The reply gets a bound of its own, whatever the request line took.
asio::awaitable<void> write_reply(tcp::socket& socket, std::chrono::milliseconds bound,
                                  std::string reply) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(bound);
  co_await (asio::async_write(socket, asio::buffer(reply), kTuple) || timer.async_wait(kTuple));
}

// One connection, from its request line to its reply. It owns what it touches, so it may
// outlive the wait: the wait's end closes its socket and it finishes on its own.
asio::awaitable<void> handle_connection(std::shared_ptr<tcp::socket> socket,
                                        std::shared_ptr<WaitState> wait, ConnectionBounds bounds) {
  const auto decide = [&](Result<ListenerOutcome> result) {
    wait->result = std::move(result);
    wait->wake.cancel();
  };
  auto line = co_await read_request_line(*socket, bounds);
  if (wait->decided) co_return;
  if (!line) {
    wait->decided = true;
    close(*socket);
    decide(std::unexpected(line.error()));
    co_return;
  }
  auto outcome = parse_callback_target(request_target(*line));
  if (std::holds_alternative<CallbackOutcome::Ignore>(outcome.value)) {
    co_await write_reply(*socket, bounds.request_line, std::string(kIgnoredReply));
    close(*socket);
    co_return;
  }
  wait->decided = true;
  if (auto* code = std::get_if<CallbackOutcome::Code>(&outcome.value)) {
    co_await write_reply(*socket, bounds.request_line, page_reply(kSignedInPage));
    close(*socket);
    decide(ListenerOutcome{std::move(*code)});
    co_return;
  }
  auto& error = std::get<CallbackOutcome::ProviderError>(outcome.value).error;
  co_await write_reply(
      *socket, bounds.request_line,
      page_reply(fmt::format("<html><body>Sign-in failed: {}</body></html>", html_escape(error))));
  close(*socket);
  decide(std::unexpected(CoreError::auth("provider error: " + error)));
}

class Listener {
 public:
  Listener(tcp::acceptor& acceptor, const SignInOptions& options)
      : acceptor_(acceptor),
        bounds_{options.first_byte_timeout, options.request_line_timeout},
        deadline_(acceptor.get_executor()) {
    deadline_.expires_after(options.callback_timeout);
  }

  // Accepts connections until one decides the wait or the overall wait runs out.
  asio::awaitable<Result<ListenerOutcome>> run() {
    auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<WaitState>(executor);
    auto ended = co_await (accept_loop(executor, wait) || wait->wake.async_wait(kTuple) ||
                           deadline_.async_wait(kTuple));
    // A connection that has decided is still writing its reply: its outcome counts.
    if (wait->decided && !wait->result) co_await wait->wake.async_wait(kTuple);
    // Connections still in flight are dropped with the wait.
    for (auto& weak : wait->open) {
      if (auto socket = weak.lock()) close(*socket);
    }
    if (wait->result) co_return std::move(*wait->result);
    if (ended.index() == 0) co_return std::unexpected(std::get<0>(std::move(ended)));
    co_return ListenerOutcome{};
  }

 private:
  // Ends only when accepting fails.
  asio::awaitable<CoreError> accept_loop(asio::any_io_executor executor,
                                         std::shared_ptr<WaitState> wait) {
    while (true) {
      auto [ec, accepted] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return CoreError::auth("accept: " + ec.message());
      auto socket = std::make_shared<tcp::socket>(std::move(accepted));
      std::erase_if(wait->open, [](const auto& weak) { return weak.expired(); });
      wait->open.push_back(socket);
      asio::co_spawn(executor, handle_connection(std::move(socket), wait, bounds_), asio::detached);
    }
  }

  tcp::acceptor& acceptor_;
  ConnectionBounds bounds_;
  asio::steady_timer deadline_;
};

bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

asio::awaitable<Result<std::string>> run_sign_in(std::string client_id, std::string client_secret,
                                                 SignInOptions options) {
  using E = std::unexpected<CoreError>;
  auto executor = co_await asio::this_coro::executor;

  // The loopback listener and the redirect URL it gives.
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return E(CoreError::auth("bind loopback: " + ec.message()));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return E(CoreError::auth("local_addr: " + ec.message()));
  const std::string redirect_url = fmt::format("http://127.0.0.1:{}", local.port());

  // The sign-in's own HTTP client.
  http::ClientOptions http_options;
  http_options.follow_redirects = false;
  http_options.trusted_roots_pem =
      options.trusted_roots_pem ? *options.trusted_roots_pem : std::string(embedded_public_roots());
  http_options.request_timeout = options.request_timeout;
  auto http = http::Client::create(std::move(http_options));
  if (!http) co_return E(CoreError::auth("build oidc http client: " + http.error().text));

  // The issuer and its metadata.
  if (auto ok = oidc::check_issuer_url(options.issuer_url); !ok) {
    co_return E(CoreError::auth("issuer url: " + ok.error()));
  }
  auto metadata = co_await oidc::discover(*http, options.issuer_url);
  if (!metadata) co_return E(CoreError::auth("discover: " + metadata.error()));

  // The client with its redirect URL.
  url::Resolved parsed_redirect;
  if (const char* err = url::basic_parse(redirect_url, false, parsed_redirect)) {
    co_return E(CoreError::auth(fmt::format("redirect url: {}", err)));
  }
  oidc::Client client{std::move(*metadata), std::move(client_id), std::move(client_secret),
                      redirect_url};

  // PKCE pair, CSRF state and nonce, all fresh for this attempt.
  auto pkce = oidc::new_pkce();
  auto state = oidc::random_token(16);
  auto nonce = oidc::random_token(16);
  if (!pkce || !state || !nonce)
    co_return E(CoreError::auth("random: " + (!pkce    ? pkce.error()
                                              : !state ? state.error()
                                                       : nonce.error())));
  const std::string authorize = oidc::authorization_url(client, pkce->challenge, *state, *nonce);

  // The browser.
  auto opener = options.open_browser ? options.open_browser : xdg_open_browser();
  if (auto opened = co_await opener(authorize); !opened) {
    co_return E(CoreError::auth("open browser: " + opened.error()));
  }

  // The redirect.
  Listener listener(acceptor, options);
  auto outcome = co_await listener.run();
  if (!outcome) co_return E(outcome.error());
  if (!outcome->code) co_return E(CoreError::auth("listener closed before callback"));

  // The state before anything is done with the code.
  if (!same_bytes(outcome->code->state, *state))
    co_return E(CoreError::auth("CSRF state mismatch"));

  // The code exchange and the ID token.
  if (auto endpoint = oidc::token_endpoint(client); !endpoint) {
    co_return E(CoreError::auth("exchange_code config: " + endpoint.error()));
  }
  auto tokens =
      co_await oidc::exchange_code(*http, client, std::move(outcome->code->code), pkce->verifier);
  if (!tokens) co_return E(CoreError::auth("token exchange: " + tokens.error()));
  if (!tokens->id_token) co_return E(CoreError::auth("provider returned no id_token"));
  if (auto verified = oidc::verify_id_token(*tokens->id_token, client, *nonce); !verified) {
    co_return E(CoreError::auth("id_token verify: " + verified.error()));
  }
  co_return std::move(*tokens->id_token);
}

}  // namespace

asio::awaitable<Result<std::string>> sign_in(std::string client_id, std::string client_secret,
                                             SignInOptions options) {
  // The listener's timers and sockets race each other; a strand keeps their handlers in turn
  // whatever the caller's executor is.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(executor),
      run_sign_in(std::move(client_id), std::move(client_secret), std::move(options)),
      asio::use_awaitable);
}

}  // namespace core::auth
