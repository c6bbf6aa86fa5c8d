#pragma once
// The sign-in command's body: Google sign-in, the session exchange at the backend, the token
// into the credential store and AppState, and a worker started.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "app_state.hpp"
#include "core/auth/sign_in.hpp"
#include "shell/app_handle.hpp"
#include "worker.hpp"

namespace app_lib {

struct ClientSettings {
  std::string client_id;
  std::string client_secret;
};

// Takes GOOGLE_CLIENT_SECRET out of the environment (its bytes wiped, the variable removed), so
// that no child process inherits it; client_settings() uses what it took. Call it before any
// thread or child exists; each call replaces what an earlier one took.
void take_client_secret_from_environment();

// GOOGLE_CLIENT_ID (read afresh at every call) and the taken GOOGLE_CLIENT_SECRET when set,
// valid UTF-8 and not empty (unchanged), else the build's defaults; each decided on its own.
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
