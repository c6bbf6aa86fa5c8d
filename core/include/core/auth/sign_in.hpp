#pragma once
// The Google sign-in of the core library: an OpenID Connect authorization-code flow with PKCE in
// the user's browser, the redirect received on a loopback listener of its own, and the storing of
// the session token afterwards.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/auth/browser.hpp"
#include "core/auth/callback_target.hpp"
#include "core/auth/credential_store.hpp"
#include "core/base/error.hpp"
#include "core/settings/build_settings.hpp"

namespace core::auth {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct SignInOptions {
  std::string issuer_url{settings::kGoogleIssuerUrl};
  BrowserOpener open_browser;  // empty: xdg_open_browser()
  // How long the listener waits for the browser's redirect.
  std::chrono::milliseconds callback_timeout = 5min;
  // How long a connection may stay silent before it counts as one that sent nothing (browsers
  // open such connections ahead of need): it gets the 204 reply and the wait goes on. Meant to
  // be shorter than request_line_timeout, which counts from the same moment.
  std::chrono::milliseconds first_byte_timeout = 2s;
  // How long one connection may take to deliver its request line.
  std::chrono::milliseconds request_line_timeout = 10s;
  // Bounds of discovery and of the token exchange, each request on its own.
  std::chrono::milliseconds request_timeout = 60s;
  // The roots the sign-in's HTTP client trusts; none: the public roots built into the program.
  std::optional<std::string> trusted_roots_pem;
};

// The longest request line the listener reads, line feed included.
inline constexpr std::size_t kRequestLineLimit = 8192;

// Signs the user in and returns the verified ID token in compact form. Every failure is
// CoreError::auth with the failed step's text.
asio::awaitable<Result<std::string>> sign_in(std::string client_id, std::string client_secret,
                                             SignInOptions options = {});

// The public root certificates (PEM) built into the program.
std::string_view embedded_public_roots();

}  // namespace core::auth
