#pragma once
// The sign-in command's body: Google sign-in, the session exchange at the backend, the token
// into the credential store and AppState, and a worker started.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "app_state.hpp"
#include "core/auth.hpp"
#include "shell/app_handle.hpp"
#include "worker.hpp"

namespace app_lib {

struct ClientSettings {
  std::string client_id;
  std::string client_secret;
};

// GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET when set, valid UTF-8 and not empty (unchanged),
// else the build's defaults; each decided on its own. Read afresh at every call.
ClientSettings client_settings();

// Where a login goes; the defaults are the build's settings.
struct LoginOptions {
  core::auth::SignInOptions sign_in;             // the issuer, the browser and the sign-in's bounds
  std::string backend_url;                       // the session exchange
  WorkerEndpoints worker;                        // for the worker a successful login starts
  core::auth::CredentialStore* store = nullptr;  // none: the platform's store
  static LoginOptions defaults();
};

// Signs the user in. The error is the reply text: "auth: ..." for the sign-in and the
// exchange, the credential store's own text for a failed write. Writes no log lines.
boost::asio::awaitable<std::expected<void, std::string>> login(shell::AppHandle app,
                                                               AppState& state);
boost::asio::awaitable<std::expected<void, std::string>> login(shell::AppHandle app,
                                                               AppState& state,
                                                               LoginOptions options);

}  // namespace app_lib
